// The configuration-file language: records, blocks, the scanner's rules and every failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <fstream>
#include <iterator>
#include <regex>

#include "config_test_util.h"

using namespace cfgtest;

namespace {

// Compared by value with the error field. run_file_cases turns it into an empty expected message
// while still requiring a return of 1, which a plain empty string cannot express because that
// means success.
const std::string STDERR_ONLY = "<stderr only>";

// Rows are brace-initialised in member order, so a failure row can stop after error and leave
// err_out and check at their defaults. A new member therefore belongs at the end and needs a
// default.
struct file_case {
    const char *name;
    std::string text; // "{DIR}" stands for the scratch directory
    // Empty: the parse succeeds. "{CFG}" stands for the file's path. STDERR_ONLY: the
    // parse fails with its message on standard error and the error buffer untouched.
    std::string error;
    std::string err_out = ""; // regular expression for standard error; empty: nothing written
    // Runs after failed parses too, so a failure row can look at what the parse left in the
    // configuration.
    std::function<void(quorvex_cfg *)> check = nullptr;
};

// Runs each row in its own scratch directory with its own configuration, so no record carries over
// from one row to the next. The return code, error buffer, standard error and fields are checked
// with EXPECT, so a mismatch in one of these does not stop the remaining checks or rows.
void run_file_cases(const std::vector<file_case> &cases) {
    for (const file_case &fc : cases) {
        SCOPED_TRACE(fc.name);
        scratch_dir d;
        // Rows may name these files as {DIR}/a.pem and so on. {DIR}/none.pem is deliberately not
        // among them, and certs is a directory, which serves both as a valid pem-dir and as a
        // private key that is not a regular file.
        d.file("a.pem");
        d.file("b.pem");
        d.file("a.key");
        d.file("a.der");
        d.subdir("certs");
        cfg_holder h;
        std::string path;
        // The error buffer outlives a row. Without this reset, a STDERR_ONLY row would compare the
        // empty string with the message of an earlier failure.
        config_error_set("%s", "");
        // Capture surrounds the parse alone, and must be ended by GetCapturedStderr before the
        // next row starts another.
        testing::internal::CaptureStderr();
        int rc = parse_text(d, subst(fc.text, d.path()), h.cfg, &path);
        std::string err = testing::internal::GetCapturedStderr();
        if (fc.error.empty()) {
            EXPECT_EQ(rc, 0) << config_error_get();
        } else {
            EXPECT_EQ(rc, 1);
            std::string want = fc.error == STDERR_ONLY ? "" : subst(fc.error, d.path());
            // The file's path is known only once parse_text has filled it in, so this substitution
            // has to follow the parse. The 5 is the length of {CFG}. The loop ends because each
            // pass removes one placeholder, provided the path does not contain {CFG} itself.
            for (size_t at; (at = want.find("{CFG}")) != std::string::npos;)
                want.replace(at, 5, path);
            EXPECT_EQ(std::string(config_error_get()), want);
        }
        // An empty pattern demands silence, so an unexpected warning fails even a successful row.
        // regex_match must cover the whole output: a pattern has to include the final newline
        // where the parser writes one, and leave it out where it does not.
        if (fc.err_out.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_TRUE(std::regex_match(err, std::regex(fc.err_out))) << "stderr was: " << err;
        if (fc.check) fc.check(h.cfg);
    }
}

// Rows append the rest of the message, for example "2: syntax error: 'workers 2'", giving the line
// number and then the text of that line.
const std::string syntax = "Parsing error in line ";
// A regular expression, hence the escaped parentheses and dot. The source line is matched as any
// number, so edits that move code within the parser do not break the rows using it.
const char *illegal_prefix = "protocol_record \\(cfg_parser\\.cpp, line [0-9]+\\): ";

} // namespace

// Successful rows for records outside blocks. Each lambda reads the fields straight after the
// parse, so the expected values show both conversions and untouched defaults.
TEST(ConfigFile, GlobalRecords) {
    run_file_cases({
        {"two records on one line", "workers = 2 backlog = 10", "", "",
         [](quorvex_cfg *c) {
             // Records need no newline between them; the start of the next keyword is enough.
             EXPECT_EQ(c->WORKERS, 2);
             EXPECT_EQ(c->BACKLOG, 10);
         }},
        {"no blanks needed", "workers=3\nkeepalive=9", "", "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->WORKERS, 3);
             EXPECT_EQ(c->KEEPALIVE, 9);
         }},
        {"booleans in any case, bare or quoted",
         "daemon = ON\nsyslog = \"yes\"\nwrite-ip = T\nproxy-tlv = off", "", "",
         [](quorvex_cfg *c) {
             // Four spellings are mixed here: upper case, a quoted word, a single letter and a
             // plain off. All end up as 1 or 0.
             EXPECT_EQ(c->DAEMON, 1);
             EXPECT_EQ(c->SYSLOG, 1);
             EXPECT_EQ(c->WRITE_IP, 1);
             EXPECT_EQ(c->PROXY_TLV, 0);
         }},
        {"the last value wins", "workers = 2\nworkers = 5\ndaemon = on daemon = no", "", "",
         [](quorvex_cfg *c) {
             // Repeating a record overwrites the field, whether the repeats are on separate lines
             // or on the same one.
             EXPECT_EQ(c->WORKERS, 5);
             EXPECT_EQ(c->DAEMON, 0);
         }},
        {"quoted backend", "backend = \"[127.0.0.1]:8001\"", "", "",
         [](quorvex_cfg *c) {
             EXPECT_STREQ(c->BACKEND_HOST, "127.0.0.1");
             EXPECT_STREQ(c->BACKEND_PORT, "8001");
         }},
        {"protocol list with commas", "tls-protos = TLSv1.2, TLSv1.3", "", "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x18); }},
        {"protocol list without commas", "tls-protos = TLSv1.2 TLSv1.3", "", "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x18); }},
        {"old protocols", "tls-protos = SSLv3 TLSv1.0 TLSv1.1", "", "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x07); }},
        {"tls = on", "tls = on", "", "", [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1e); }},
        {"ssl = on", "ssl = on", "", "", [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0x1f); }},
        {"tls = off warns", "tls = off", "",
         "Warning: tls = off is deprecated and has no effect.\n",
         [](quorvex_cfg *c) { EXPECT_EQ(c->TLS_PROTOS, 0); }},
        {"ssl = off warns", "ssl = off", "",
         "Warning: ssl = off is deprecated and has no effect.\n", nullptr},
        {"user quoted", "user = \"daemon\"", "", "", [](quorvex_cfg *c) { EXPECT_EQ(c->UID, 1); }},
        {"user bare", "user = nobody\ngroup = nogroup", "", "",
         [](quorvex_cfg *c) {
             // Names are resolved through the host's account database, so this row holds only
             // where nobody and nogroup both map to 65534, as on Debian. The row before it
             // likewise needs daemon to be user 1.
             EXPECT_EQ(c->UID, 65534);
             EXPECT_EQ(c->GID, 65534);
         }},
        {"ocsp-dir empty turns stapling off, ciphers empty keeps the default",
         "ocsp-dir = \"\"\nciphers = \"\"\nssl-engine = \"\"", "", "",
         [](quorvex_cfg *c) {
             // An empty string does not mean the same for every record: ocsp-dir and ssl-engine
             // end up null, while ciphers keeps its built-in list.
             EXPECT_EQ(c->OCSP_DIR, nullptr);
             EXPECT_STREQ(c->CIPHERS, "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH");
             EXPECT_EQ(c->SSL_ENGINE, nullptr);
         }},
        {"texts",
         "ciphers = \"HIGH:!aNULL\"\nssl-engine = auto\nocsp-dir = \"/tmp/o\"\nlog-filename = "
         "\"/tmp/q.log\"",
         "", "",
         [](quorvex_cfg *c) {
             EXPECT_STREQ(c->CIPHERS, "HIGH:!aNULL");
             EXPECT_STREQ(c->SSL_ENGINE, "auto");
             EXPECT_STREQ(c->OCSP_DIR, "/tmp/o");
             EXPECT_STREQ(c->LOG_FILENAME, "/tmp/q.log");
         }},
        {"numbers",
         "log-level = 2 send-bufsize = 1 recv-bufsize = 2 backend-refresh = 30 "
         "ocsp-resp-tmo = 3 ocsp-connect-tmo = 2 ocsp-refresh-interval = 60",
         "", "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->LOG_LEVEL, 2);
             EXPECT_EQ(c->SEND_BUFSIZE, 1);
             EXPECT_EQ(c->RECV_BUFSIZE, 2);
             EXPECT_EQ(c->BACKEND_REFRESH, 30);
             // The two OCSP timeouts are compared as floating-point values although the file gives
             // whole numbers; the other fields in this row are integers.
             EXPECT_DOUBLE_EQ(c->OCSP_RESP_TMO, 3.0);
             EXPECT_DOUBLE_EQ(c->OCSP_CONNECT_TMO, 2.0);
             EXPECT_EQ(c->OCSP_REFRESH_INTERVAL, 60);
         }},
        {"hostile-load settings",
         "client-header-timeout = 2 client-idle-timeout = 0 backend-read-timeout = 9 "
         "max-conns-per-client = 16 "
         "core-dumps = on",
         "", "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->CLIENT_HEADER_TIMEOUT, 2);
             // Zero is accepted as a value here and stored as it stands.
             EXPECT_EQ(c->CLIENT_IDLE_TIMEOUT, 0);
             EXPECT_EQ(c->BACKEND_READ_TIMEOUT, 9);
             EXPECT_EQ(c->MAX_CONNS_PER_CLIENT, 16);
             EXPECT_EQ(c->CORE_DUMPS, 1);
         }},
        {"quiet", "quiet = on", "", "", [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 0); }},
        {"not quiet", "quiet = off", "", "", [](quorvex_cfg *c) { EXPECT_EQ(c->LOG_LEVEL, 1); }},
        {"a bare word is not a boolean",
         "write-proxy = on\nwrite-proxy-v1 = on\nproxy-proxy = y\nsni-nomatch-abort = true\n"
         "prefer-server-ciphers = 1-no\n",
         "Parsing error in line 5: syntax error: 'prefer-server-ciphers = 1-no'", "", nullptr},
        {"more flags",
         "write-proxy-v2 = on\nsni-nomatch-abort = true\nprefer-server-ciphers = yes\n"
         "ocsp-verify-staple = on\nsyslog-facility = \"local1\"\nalpn-protos = \"h2, http/1.1\"",
         "", "",
         [](quorvex_cfg *c) {
             EXPECT_EQ(c->WRITE_PROXY_V2, 1);
             EXPECT_EQ(c->SNI_NOMATCH_ABORT, 1);
             EXPECT_EQ(c->PREFER_SERVER_CIPHERS, 1);
             EXPECT_EQ(c->OCSP_VERIFY_STAPLE, 1);
             // The facility name is translated to the syslog.h constant during the parse, whereas
             // the protocol list below stays as text, comma and blank included.
             EXPECT_EQ(c->SYSLOG_FACILITY, LOG_LOCAL1);
             EXPECT_STREQ(c->ALPN_PROTOS, "h2, http/1.1");
         }},
        {"pem-dir gets its slash", "pem-dir = \"{DIR}/certs\"\npem-dir-glob = \"*.pem\"", "", "",
         [](quorvex_cfg *c) {
             // The file gives the directory without a trailing slash, so finding "/certs/" shows
             // that one was added.
             EXPECT_NE(std::string(c->PEM_DIR).find("/certs/"), std::string::npos);
             EXPECT_EQ(std::string(c->PEM_DIR).back(), '/');
             EXPECT_STREQ(c->PEM_DIR_GLOB, "*.pem");
         }},
        {"pem-dir empty",
         "pem-dir = \"/x/\" pem-dir = \"\" pem-dir-glob = \"a\" pem-dir-glob = \"\"", "", "",
         [](quorvex_cfg *c) {
             // Each record is first given a value and then an empty one, so null shows that the
             // earlier value was cleared and not merely that nothing was set.
             EXPECT_EQ(c->PEM_DIR, nullptr);
             EXPECT_EQ(c->PEM_DIR_GLOB, nullptr);
         }},
        {"the last pem-file is the default",
         "pem-file = \"{DIR}/a.pem\"\npem-file = \"{DIR}/b.pem\"", "", "",
         [](quorvex_cfg *c) {
             // A plain pem-file record takes the default slot and pushes the previous default into
             // PEM_FILES. With a.pem then b.pem, b.pem is the default and a.pem the only list
             // entry. The ASSERTs guard the dereferences that follow.
             ASSERT_NE(c->DEFAULT_PEM_FILE, nullptr);
             EXPECT_NE(strstr(c->DEFAULT_PEM_FILE->filename, "/b.pem"), nullptr);
             ASSERT_EQ(c->PEM_FILES.size(), 1u);
             EXPECT_NE(strstr(c->PEM_FILES.first()->filename, "/a.pem"), nullptr);
         }},
        {"pem-file block",
         "pem-file = \"{DIR}/b.pem\"\npem-file = {\n cert = \"{DIR}/a.pem\"\n private-key = "
         "\"{DIR}/a.key\"\n ocsp-resp-file = \"{DIR}/a.der\"\n ocsp-verify-staple = on\n}\n",
         "", "",
         [](quorvex_cfg *c) {
             // A block competes for the default slot just as a plain record does: it displaces
             // b.pem, which is why PEM_FILES holds one entry below.
             cfg_cert_file *cf = c->DEFAULT_PEM_FILE;
             ASSERT_NE(cf, nullptr);
             EXPECT_NE(strstr(cf->filename, "/a.pem"), nullptr);
             EXPECT_NE(strstr(cf->private_key, "/a.key"), nullptr);
             EXPECT_NE(strstr(cf->ocsp_resp_file, "/a.der"), nullptr);
             EXPECT_EQ(cf->ocsp_verify_staple, 1);
             // The modification time comes from the file on disk, so the certificate has to exist
             // when the block is parsed.
             EXPECT_GT(cf->mtim, 0);
             EXPECT_EQ(c->PEM_FILES.size(), 1u);
             // ocsp-verify-staple inside the block belongs to that certificate; the global field
             // of the same name must stay 0.
             EXPECT_EQ(c->OCSP_VERIFY_STAPLE, 0);
         }},
        {"comments and CRLF", "# a comment\r\nworkers = 3 # trailing comment\r\n\r\n#\n", "", "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->WORKERS, 3); }},
        {"skipped characters", "workers = 4; backlog = 7,\n", "", "",
         [](quorvex_cfg *c) {
             // The semicolon and the commas are passed over, so they may follow a value without
             // becoming part of it.
             EXPECT_EQ(c->WORKERS, 4);
             EXPECT_EQ(c->BACKLOG, 7);
         }},
        {"strings span lines and keep backslashes", "ciphers = \"a\nb\\\"c\"\nworkers = 6", "", "",
         [](quorvex_cfg *c) {
             // The stored text has six characters: a, newline, b, backslash, quote, c. The
             // backslash keeps the quote from ending the string but is not removed. The workers
             // record after it shows that scanning resumes correctly.
             EXPECT_STREQ(c->CIPHERS, "a\nb\\\"c");
             EXPECT_EQ(c->WORKERS, 6);
         }},
        {"frontend string", "frontend = \"[*]:443\"", "", "",
         [](quorvex_cfg *c) {
             // A fresh configuration already holds an entry with the key "default". The size of 1
             // shows that the first configured frontend replaces that entry instead of joining it.
             ASSERT_EQ(c->FRONT_ARGS.size(), 1u);
             EXPECT_STREQ(c->FRONT_ARGS.first()->key_text, "[*]:443");
         }},
        {"validator record with empty value does nothing",
         "backend = \"\" frontend = \"\" user = \"\"", "", "",
         [](quorvex_cfg *c) {
             // Empty values leave these settings at their defaults: the loopback backend, the
             // "default" frontend and a user id of -1.
             EXPECT_STREQ(c->BACKEND_HOST, "127.0.0.1");
             EXPECT_STREQ(c->FRONT_ARGS.first()->key_text, "default");
             EXPECT_EQ(c->UID, -1);
         }},
    });
}

// Successful rows for frontend blocks, where the key is assembled from separate host and port
// items and certificates and TLS settings belong to the frontend.
TEST(ConfigFile, FrontendBlocks) {
    run_file_cases({
        {"host and quoted port", "frontend = {\n  host = \"127.0.0.1\"\n  port = \"8443\"\n}\n", "",
         "",
         [](quorvex_cfg *c) {
             ASSERT_EQ(c->FRONT_ARGS.size(), 1u);
             front_arg *fa = c->FRONT_ARGS.first();
             EXPECT_STREQ(fa->key_text, "[127.0.0.1]:8443");
             // The block names no certificate and does not mention match-global-certs, yet the
             // flag is 1. Switching it off in such a block is an error, which the Failures test
             // covers.
             EXPECT_EQ(fa->match_global_certs, 1);
             EXPECT_EQ(c->DEFAULT_FRONT_ARG, nullptr);
         }},
        {"bare service name as port, wildcard host", "frontend = { host = \"*\" port = https }", "",
         "", [](quorvex_cfg *c) { EXPECT_STREQ(c->FRONT_ARGS.first()->key_text, "[*]:https"); }},
        {"all items",
         "frontend = {\n host = \"::1\" port = \"443\"\n pem-file = \"{DIR}/a.pem\"\n"
         " pem-file = { cert = \"{DIR}/b.pem\" private-key = \"{DIR}/a.key\" }\n"
         " match-global-certs = on sni-nomatch-abort = on tls-protos = TLSv1.3\n"
         " ciphers = \"HIGH\" prefer-server-ciphers = off\n}\n"
         "frontend = { port = \"444\" ssl = on }\n",
         "", "",
         [](quorvex_cfg *c) {
             ASSERT_EQ(c->FRONT_ARGS.size(), 2u);
             front_arg *fa = c->FRONT_ARGS.first();
             EXPECT_STREQ(fa->key_text, "[::1]:443");
             // Both forms of pem-file append to the frontend's own list in file order. Neither
             // reaches the global list or the global default, as the last two checks of this row
             // confirm.
             ASSERT_EQ(fa->certs.size(), 2u);
             EXPECT_NE(strstr(fa->certs.first()->filename, "/a.pem"), nullptr);
             EXPECT_NE(strstr(fa->certs.last()->filename, "/b.pem"), nullptr);
             EXPECT_NE(strstr(fa->certs.last()->private_key, "/a.key"), nullptr);
             EXPECT_EQ(fa->match_global_certs, 1);
             EXPECT_EQ(fa->sni_nomatch_abort, 1);
             // The value is a bit set. TLSv1.3 alone gives 0x10, and since TLSv1.2 with TLSv1.3
             // gives 0x18, TLSv1.2 is 0x08.
             EXPECT_EQ(fa->tls_protos, 0x10);
             EXPECT_STREQ(fa->ciphers, "HIGH");
             EXPECT_EQ(fa->prefer_server_ciphers, 0);
             // ssl = on selects all five protocols: 0x07 for SSLv3, TLSv1.0 and TLSv1.1, plus 0x18
             // for the two newer ones. tls = on gives 0x1e, which lacks the lowest bit.
             EXPECT_EQ(c->FRONT_ARGS.last()->tls_protos, 0x1f);
             EXPECT_EQ(c->PEM_FILES.size(), 0u);
             EXPECT_EQ(c->DEFAULT_PEM_FILE, nullptr);
         }},
        {"host empty keeps the wildcard", "frontend = { host = \"\" port = \"1\" pem-file = \"\" }",
         "", "",
         [](quorvex_cfg *c) {
             // An empty host or pem-file acts as if the item were absent: the wildcard stays and
             // no certificate is added.
             EXPECT_STREQ(c->FRONT_ARGS.first()->key_text, "[*]:1");
             EXPECT_TRUE(c->FRONT_ARGS.first()->certs.empty());
         }},
        {"long hosts keep distinct keys",
         "frontend = { host = \"" + std::string(600, 'h') +
             "1\" port = \"1\" }\n"
             "frontend = { host = \"" +
             std::string(600, 'h') + "2\" port = \"1\" }\n",
         "", "",
         [](quorvex_cfg *c) {
             // The two hosts differ only in their 601st character. A key cut to a shorter fixed
             // length would make them equal, so both the count and the full text are checked.
             ASSERT_EQ(c->FRONT_ARGS.size(), 2u);
             EXPECT_EQ(std::string(c->FRONT_ARGS.last()->key_text),
                       "[" + std::string(600, 'h') + "2]:1");
         }},
        {"tls inside a frontend does not touch the global field",
         "tls = on frontend = { port = \"1\" tls = on }", "", "",
         [](quorvex_cfg *c) { EXPECT_EQ(c->FRONT_ARGS.first()->tls_protos, 0x1e); }},
    });
}

TEST(ConfigFile, Failures) {
    // Within one scope, global or a single frontend, only one of ssl, tls and tls-protos may
    // appear. The messages differ slightly in their ending, some with a full stop and some
    // without, so the patterns are not interchangeable.
    const std::string tls_protos_global =
        std::string(illegal_prefix) +
        "It is illegal to specify tls-protos after ssl, tls or tls-protos\n";
    // Failures in global records carry the file name and line; those raised inside a frontend or
    // pem-file block give the bare reason. In the row with tls before tls-protos, "Selected before
    // was 30" is 0x1e in decimal, the set chosen by tls = on, and its check shows that the
    // rejected block never replaced the "default" entry.
    run_file_cases({
        {"empty file", "", syntax + "1: syntax error: ''"},
        {"only comments", "# one\n# two\n", syntax + "3: syntax error: ''"},
        {"number for a boolean", "daemon = 1", syntax + "1: syntax error: ''"},
        {"quoted number for a number", "workers = \"4\"", syntax + "1: syntax error: ''"},
        {"negative number", "workers = 2\nworkers = -1\n",
         syntax + "2: syntax error: 'workers = -1'"},
        {"unquoted address", "workers = 2\nbackend = [127.0.0.1]:8000\n",
         syntax + "2: syntax error: 'backend = [127.0.0.1]:8000'"},
        {"keyword as value", "\nuser = daemon", syntax + "2: syntax error: 'user = daemon'"},
        {"boolean word as string, even quoted", "\n\nuser = \"yes\"",
         syntax + "3: syntax error: 'user = \"yes\"'"},
        {"bare port number", "frontend = {\nport = 443\n}",
         syntax + "2: syntax error: 'port = 443'"},
        {"empty frontend block", "frontend = { }", syntax + "1: syntax error: ''"},
        {"frontend without port", "frontend = { host = \"*\" }",
         "No port number specified for frontend '[*]:'"},
        {"frontend without certificates", "frontend = { port = \"443\" match-global-certs = off }",
         "No certificate configured for frontend '[*]:443'"},
        {"redundant frontend blocks",
         "frontend = { port = \"443\" }\nfrontend = { host = \"1.2.3.4\" port = \"443\" }",
         "Redundant frontend (matching IP and port) definition: '*:443'."},
        {"comment without newline at the end", "workers = 1 # no newline",
         syntax + "1: syntax error: ''"},
        {"pidfile has no record", "workers = 1\npidfile = \"/x\"",
         syntax + "2: syntax error: 'pidfile = \"/x\"'"},
        {"ring-slots has no record", "ring-slots = 4", syntax + "1: syntax error: ''"},
        {"backend-connect-timeout has no record", "\nbackend-connect-timeout = 4",
         syntax + "2: syntax error: 'backend-connect-timeout = 4'"},
        {"block keyword outside a block", "\nhost = \"x\"",
         syntax + "2: syntax error: 'host = \"x\"'"},
        {"cert outside a block", "\ncert = \"x\"", syntax + "2: syntax error: 'cert = \"x\"'"},
        {"protocol outside a list", "TLSv1.2", syntax + "1: syntax error: ''"},
        {"missing equals", "\nworkers 2", syntax + "2: syntax error: 'workers 2'"},
        {"unbalanced brace", "\nworkers = 2 }", syntax + "2: syntax error: 'workers = 2 }'"},
        {"stray value", "workers = 2 3", syntax + "1: syntax error: ''"},
        {"empty protocol list", "\ntls-protos = workers = 2",
         syntax + "2: syntax error: 'tls-protos = workers = 2'"},
        {"line text is cut to 511 characters", "\n" + std::string(600, 'x'),
         syntax + "2: syntax error: '" + std::string(511, 'x') + "'"},
        {"validator failure names file and line", "workers = 2\n\nbackend = \"[*]:80\"\n",
         "Error in configuration file '{CFG}', line 3: Invalid address: wildcards are not "
         "allowed.\n"},
        {"global pem-file failure", "pem-file = \"{DIR}/none.pem\"",
         "Error in configuration file '{CFG}', line 1: Unable to stat x509 certificate PEM file "
         "'{DIR}/none.pem': No such file or directory\n"},
        {"frontend pem-file failure", "frontend = { port = \"1\" pem-file = \"{DIR}/none.pem\" }",
         "Unable to stat x509 certificate PEM file '{DIR}/none.pem': No such file or directory"},
        {"pem-file block without cert", "pem-file = { private-key = \"{DIR}/a.key\" }",
         "No 'cert' file given in pem-file block."},
        {"pem-file block with a bad key",
         "pem-file = { cert = \"{DIR}/a.pem\" private-key = \"{DIR}/certs\" }",
         "Invalid private keyfile '{DIR}/certs': Not a file."},
        {"empty pem-file block", "pem-file = { }", syntax + "1: syntax error: ''"},
        {"frontend item in a pem-file block", "pem-file = { cert = \"{DIR}/a.pem\" port = \"1\" }",
         syntax + "1: syntax error: ''"},
        {"tls then tls-protos", "tls = on\ntls-protos = TLSv1.2\n", STDERR_ONLY, tls_protos_global},
        {"ssl then ssl", "ssl = on\nssl = on\n", STDERR_ONLY,
         std::string(illegal_prefix) +
             "It is illegal to specify ssl after ssl, tls or tls-protos\\.\n"},
        {"tls-protos then tls", "tls-protos = TLSv1.3\ntls = on\n", STDERR_ONLY,
         std::string(illegal_prefix) +
             "It is illegal to specify tls after ssl, tls or tls-protos\n"},
        {"frontend tls then tls-protos",
         "frontend = { port = \"1\" tls = on tls-protos = TLSv1.2 }", STDERR_ONLY,
         std::string(illegal_prefix) + "It is illegal to specify tls-protos after ssl, tls or "
                                       "tls-protos\nSelected before was 30\n",
         [](quorvex_cfg *c) { EXPECT_STREQ(c->FRONT_ARGS.first()->key_text, "default"); }},
        {"frontend tls twice", "frontend = { port = \"1\" tls-protos = TLSv1.2 tls = on }",
         STDERR_ONLY,
         std::string(illegal_prefix) +
             "It is illegal to specify tls after ssl, tls or tls-protos\\.\n"},
        {"frontend ssl after tls", "frontend = { port = \"1\" tls = on ssl = on }", STDERR_ONLY,
         std::string(illegal_prefix) +
             "It is illegal to specify ssl after ssl, tls or tls-protos\\.\n"},
        {"session-cache", "session-cache = 5", STDERR_ONLY,
         "quorvex needs to be compiled with --enable-sessioncache for ''"},
        {"shared-cache-listen", "\nshared-cache-listen = \"x\"", STDERR_ONLY,
         "quorvex needs to be compiled with --enable-sessioncache for 'shared-cache-listen = "
         "\"x\"'"},
        {"shared-cache-peer", "\nshared-cache-peer = \"x\" ", STDERR_ONLY,
         "quorvex needs to be compiled with --enable-sessioncache for 'shared-cache-peer = \"x\" "
         "'"},
        {"shared-cache-if", "\nshared-cache-if = x", STDERR_ONLY,
         "quorvex needs to be compiled with --enable-sessioncache for 'shared-cache-if = x'"},
    });
}

TEST(ConfigFile, MissingFileAndStandardInput) {
    // One configuration serves both parses, since the first fails on opening the file, before any
    // record is read.
    cfg_holder h;
    EXPECT_EQ(config_file_parse("/no/such/quorvex.cfg", h.cfg), 1);
    EXPECT_STREQ(
        config_error_get(),
        "Unable to open configuration file '/no/such/quorvex.cfg': No such file or directory\n");

    // Standard input without a path: validator reasons name an empty file.
    scratch_dir d;
    std::string p = d.file("stdin.cfg", "workers = 7\nbackend = \"[*]:1\"\n");
    // Keeps the original standard input so that it can be put back for tests that run later in
    // this process.
    int saved = dup(0);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Descriptor 0 now refers to the file independently of fd, which can therefore be closed at
    // once.
    dup2(fd, 0);
    close(fd);
    // Clears any end-of-file or error flag left on the stream from earlier use, which could
    // otherwise stop the parser from reading the new input.
    clearerr(stdin);
    int rc = config_file_parse(nullptr, h.cfg);
    // Restoring comes before the checks, so a failed expectation cannot leave the process reading
    // from the scratch file. The second clearerr drops the end-of-file state the parse may have
    // set.
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    EXPECT_EQ(rc, 1);
    // A failed parse is not rolled back: records before the faulty one have already taken effect.
    EXPECT_EQ(h->WORKERS, 7);
    EXPECT_STREQ(
        config_error_get(),
        "Error in configuration file '', line 2: Invalid address: wildcards are not allowed.\n");
}

// Checks that a block abandoned by an error does not leak into a later parse, even one with a
// different configuration.
TEST(ConfigFile, AFailedBlockLeavesNothingOpen) {
    scratch_dir d;
    cfg_holder first;
    // Only this first failure reports on standard error, and the captured text is discarded. The
    // second leaves its reason in the error buffer.
    testing::internal::CaptureStderr();
    // The input fails at ssl after tls and has no closing brace, so the frontend block is still
    // unfinished when the parse gives up.
    EXPECT_EQ(parse_text(d, "frontend = { port = \"1\" tls = on ssl = on", first.cfg), 1);
    testing::internal::GetCapturedStderr();
    // Now a pem-file block fails as well, so both kinds of block have been abandoned before the
    // good parse.
    EXPECT_EQ(parse_text(d, "pem-file = { cert = \"/no/such\" }", first.cfg), 1);
    cfg_holder again;
    ASSERT_EQ(parse_text(d, "frontend = { port = \"2\" }", again.cfg), 0) << config_error_get();
    // A leftover from the first block would show up as an extra entry or as port 1, and one from
    // the pem-file block as a default certificate.
    ASSERT_EQ(again->FRONT_ARGS.size(), 1u);
    EXPECT_STREQ(again->FRONT_ARGS.first()->key_text, "[*]:2");
    EXPECT_EQ(again->DEFAULT_PEM_FILE, nullptr);
}

// Keeps the shipped example usable: it must parse without warnings and yield the settings checked
// here, so a change to that file may need a matching change below.
TEST(ConfigFile, ExampleFileParses) {
    std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/examples/quorvex.cfg");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An ifstream that cannot open its file throws nothing and simply yields no text, so a missing
    // example is caught here.
    ASSERT_FALSE(text.empty());
    // The certificates it names are laid out in a scratch directory.
    scratch_dir d;
    // The subdirectory has to exist before files can be created in it.
    d.subdir("certs");
    for (const char *f : {"certs/example.com.pem", "certs/default.pem", "certs/default.key"})
        d.file(f);
    // Moves every path into the scratch directory: /etc/quorvex/certs/default.pem becomes
    // certs/default.pem below it. The 13 is the length of /etc/quorvex/. The loop ends only if the
    // scratch path does not contain that prefix itself.
    for (size_t at; (at = text.find("/etc/quorvex/")) != std::string::npos;)
        text.replace(at, 13, d.path() + "/");
    cfg_holder h;
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_text(d, text, h.cfg), 0) << config_error_get();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Compares the complete list, so the number of frontends and their order in the file matter as
    // well as their keys.
    EXPECT_EQ(keys_of(h->FRONT_ARGS, &front_arg::key_text),
              (std::vector<std::string>{"[*]:8443", "[127.0.0.1]:9443"}));
    EXPECT_EQ(h->WORKERS, 2);
    EXPECT_EQ(h->TLS_PROTOS, 0x18);
    ASSERT_NE(h->DEFAULT_PEM_FILE, nullptr);
    // The default certificate has a separate key file, so it must come from a pem-file block and
    // not from the plain form.
    EXPECT_NE(h->DEFAULT_PEM_FILE->private_key, nullptr);
    char *reason = nullptr;
    // Success is 1 here, the reverse of the parse functions, which return 0. The call shows that
    // the example's protocol list can be converted as well as stored.
    EXPECT_EQ(create_alpn_callback_data(h.cfg, &reason), 1);
}
