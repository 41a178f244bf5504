// The table of configuration keys, the setters of the keys the generic store does not fit,
// and the defaults and usage display read from the table.
#include "config/cfg_keys.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include "util/check.h"

namespace {

// One table serves both directions: set_facility goes from the configured name to the syslog code,
// and config_facility_name goes back from the code to the name.
struct facility_name {
    const char *name;
    int code;
};

// Each name and each code stands in one row, so a lookup either way has a single answer and the
// order of the rows does not matter. A name missing here is refused by set_facility, even if
// syslog itself has such a facility.
const facility_name facilities[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7}, {"lpr", LOG_LPR},           {"mail", LOG_MAIL},
    {"news", LOG_NEWS},     {"user", LOG_USER},         {"uucp", LOG_UUCP},
};

/* ---- setters: 1 success, 0 failure with the reason in the error buffer ---- */

// Frees fa unless front_arg_add left it in the table.
void front_arg_discard(quorvex_cfg *cfg, front_arg *fa) {
    // The entries are compared by address, not by host and port: another frontend with the same
    // endpoint does not count as fa. If fa itself is in the table it must live on, since freeing
    // it would leave the table with a dangling pointer.
    for (front_arg *x : cfg->FRONT_ARGS)
        if (x == fa) return;
    front_arg_destroy(fa);
}

// Each call adds one more frontend and replaces none. fa belongs to this function until
// front_arg_add is called, so the failures before that point destroy it directly, while a failure
// of front_arg_add itself goes through front_arg_discard.
int add_frontend(const char *v, quorvex_cfg *cfg) {
    front_arg *fa = front_arg_new();
    char *certfile = nullptr;
    // Host and port are parsed straight into fa, so destroying fa is enough to drop them. The
    // certificate name comes back apart from them, in certfile, because it needs an object of its
    // own.
    if (!config_param_host_port_wildcard(v, &fa->host, &fa->port, &certfile, 1, nullptr)) {
        front_arg_destroy(fa);
        return 0;
    }
    // A null certfile means that the value named no certificate. The frontend is then added with
    // its own list left as front_arg_new made it.
    if (certfile != nullptr) {
        cfg_cert_file *cert = cfg_cert_file_new();
        config_assign_str(&cert->filename, certfile);
        // The parsed name is released as soon as cert has been given its text, so none of the
        // returns below has to deal with certfile.
        free(certfile);
        // The check comes before cfg_cert_add so that a refused certificate is still held by this
        // function alone. Both objects are then freed separately, and cfg has not been touched.
        if (!cfg_cert_vfy(cert)) {
            cfg_cert_file_free(&cert);
            front_arg_destroy(fa);
            return 0;
        }
        // From here on the certificate is reached through fa->certs, which is why the failure path
        // below deals with fa and no longer with cert.
        cfg_cert_add(cert, &fa->certs);
    }
    // A failed add does not tell whether fa was entered in the table first, so the clean-up has to
    // look there before it destroys anything.
    if (!front_arg_add(cfg, fa)) {
        front_arg_discard(cfg, fa);
        return 0;
    }
    return 1;
}

int add_pem_file(const char *v, quorvex_cfg *cfg) {
    cfg_cert_file *cert = cfg_cert_file_new();
    config_assign_str(&cert->filename, v);
    if (!cfg_cert_vfy(cert)) {
        cfg_cert_file_free(&cert);
        return 0;
    }
    // The old default has to be handed over before the next line overwrites the pointer, or it
    // would be lost. On the first file there is no old default and the set stays as it is.
    if (cfg->DEFAULT_PEM_FILE != nullptr) cfg_cert_add(cfg->DEFAULT_PEM_FILE, &cfg->PEM_FILES);
    cfg->DEFAULT_PEM_FILE = cert;
    return 1;
}

// One value fills three fields, which is why the table row has this setter and no field of its
// own. A later backend replaces an earlier one. The old strings go before the new value is parsed,
// so v must not point into any of them.
int set_backend(const char *v, quorvex_cfg *cfg) {
    free(cfg->BACKEND_HOST);
    free(cfg->BACKEND_PORT);
    free(cfg->BACKEND_PATH);
    // The pointers are cleared because the parser may fail or fill in just some of them. A field
    // it leaves alone then reads as null and not as freed memory, and the next call can free all
    // three again.
    cfg->BACKEND_HOST = cfg->BACKEND_PORT = cfg->BACKEND_PATH = nullptr;
    return config_param_host_port(v, &cfg->BACKEND_HOST, &cfg->BACKEND_PORT, &cfg->BACKEND_PATH);
}

// The value text is ignored. The whole protocol mask is replaced, not added to, so among calls of
// this setter and set_ssl the last one decides.
int set_tls(const char *, quorvex_cfg *cfg) {
    cfg->TLS_PROTOS = QV_PROTOS_TLS;
    return 1;
}

// Like set_tls, this overwrites the mask and ignores its value, so protocols chosen earlier are
// dropped.
int set_ssl(const char *, quorvex_cfg *cfg) {
    cfg->TLS_PROTOS = QV_PROTOS_SSL;
    return 1;
}

// At least one worker; more than a machine could pin is capped.
int set_workers(const char *v, quorvex_cfg *cfg) {
    // The number is read into 64 bits so that a very large value can still be compared with the
    // cap before it is stored.
    int64_t n = 0;
    if (!config_param_val_long(v, &n, 1)) return 0;
    // The two ends of the range are treated differently: 0 or a negative count is an error with a
    // message, while a count above QV_WORKERS_MAX is lowered to it and reported as success. In
    // both error cases WORKERS keeps its former value.
    if (n < 1) {
        config_error_set("At least one worker is needed.");
        return 0;
    }
    cfg->WORKERS = n > QV_WORKERS_MAX ? QV_WORKERS_MAX : n;
    return 1;
}

// The directory is checked while the configuration is read, so a wrong path is reported here with
// its reason. CHROOT is assigned after both checks have passed, so a refused path leaves the
// earlier one in force.
int set_chroot(const char *v, quorvex_cfg *cfg) {
    // An empty value is accepted and changes nothing. It does not clear a directory set earlier.
    if (*v == '\0') return 1;
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes the test below. errno is read
    // right away for the message, before another call can change it.
    if (stat(v, &st) != 0) {
        config_error_set("Unable to stat directory '%s': %s'.", v, strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        config_error_set("Bad chroot directory '%s': Not a directory", v);
        return 0;
    }
    config_assign_str(&cfg->CHROOT, v);
    return 1;
}

// A user sets two ids, its own and that of its primary group, so the order of the keys matters.
// User and then group keeps the group that was named; group and then user ends with the user's
// primary group, because GID is written again here.
int set_user(const char *v, quorvex_cfg *cfg) {
    // An empty name counts as success and leaves UID and GID as they are.
    if (*v == '\0') return 1;
    struct passwd *pw = getpwnam(v);
    // getpwnam returns null both for an unknown name and for a failed lookup, and both get the
    // same message. No id has been changed at this point.
    if (pw == nullptr) {
        config_error_set("Invalid user '%s'.", v);
        return 0;
    }
    // pw points to storage that the C library reuses for its next lookup, so the numbers are taken
    // out at once and the pointer is not kept.
    cfg->UID = (int)pw->pw_uid;
    cfg->GID = (int)pw->pw_gid;
    return 1;
}

// This changes GID alone and leaves UID as it is. To override the primary group of a user it has
// to run after set_user.
int set_group(const char *v, quorvex_cfg *cfg) {
    if (*v == '\0') return 1;
    // As with getpwnam, the result lies in library storage, so just the number is kept, and null
    // covers an unknown group as well as a failed lookup.
    struct group *gr = getgrnam(v);
    if (gr == nullptr) {
        config_error_set("Invalid group '%s'.", v);
        return 0;
    }
    cfg->GID = (int)gr->gr_gid;
    return 1;
}

// This key has no field of its own: it writes LOG_LEVEL, which the log-level key writes too, so
// the later of the two wins. Quiet on gives level 0 and quiet off gives level 1, which also lowers
// an earlier level 2.
int set_quiet(const char *v, quorvex_cfg *cfg) {
    int b = 0;
    config_param_val_bool(v, &b);
    cfg->LOG_LEVEL = b ? 0 : 1;
    return 1;
}

// SYSLOG_FACILITY holds the LOG_ code and not the name. If no row matches, the code stays as it
// was and the error names the text that was refused.
int set_facility(const char *v, quorvex_cfg *cfg) {
    for (const facility_name &f : facilities) {
        // The comparison is exact and case matters: "daemon" is found, "Daemon" is refused.
        if (strcmp(f.name, v) == 0) {
            cfg->SYSLOG_FACILITY = f.code;
            return 1;
        }
    }
    config_error_set("Invalid facility '%s'.", v);
    return 0;
}

/* ---- defaults as the usage text shows them ---- */

const char *show_backend(const quorvex_cfg *cfg) {
    // Host and port are enough for the usage text, whose built-in default is an endpoint.
    // BACKEND_PATH is not part of what is shown.
    return config_disp_hostport(cfg->BACKEND_HOST, cfg->BACKEND_PORT);
}

// This reads the entry stored under the key "default". If the table has no such entry, both parts
// are passed on as null and the formatter decides what is shown.
const char *show_frontend(const quorvex_cfg *cfg) {
    const front_arg *fa = cfg->FRONT_ARGS.find("default");
    return config_disp_hostport(fa ? fa->host : nullptr, fa ? fa->port : nullptr);
}

// cfg_key_shown_default asks this function before it looks at the row's field, from which it would
// print the bare number.
const char *show_user(const quorvex_cfg *cfg) {
    return config_disp_uid(cfg->UID);
}

const char *show_group(const quorvex_cfg *cfg) {
    return config_disp_gid(cfg->GID);
}

// The field holds a code while the key takes a name, so the code has to be turned into text again
// for the usage line.
const char *show_facility(const quorvex_cfg *cfg) {
    return config_disp_log_facility(cfg->SYSLOG_FACILITY);
}

// These short names keep the rows below readable. An entry such as &Q::CIPHERS is a pointer to a
// member, not an address: it names a field of any quorvex_cfg and is applied later to a particular
// one, as in cfg->*k.field.s.
typedef quorvex_cfg Q;
typedef front_arg FA;
typedef cfg_cert_file CF;

} // namespace

// Rows with help text appear in the usage text in table order within their section; the
// option table of the command line follows table order too.
const cfg_key cfg_keys[] = {
    /* ---- CONFIGURATION ---- */
    {.long_opt = "config",
     .cli = CLI_CONFIG,
     .section = CS_CONFIGURATION,
     .help = "        --config=FILE      Load configuration from specified file.\n"},

    /* ---- ENCRYPTION METHODS ---- */
    {.name = "tls",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_PROTO_SET,
     .set = set_tls,
     .long_opt = "tls",
     .cli = CLI_TLS,
     .section = CS_ENCRYPTION,
     .help = "      --tls                   TLSv1 (default. No SSLv3)\n"},
    {.name = "ssl",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_PROTO_SET,
     .set = set_ssl,
     .long_opt = "ssl",
     .cli = CLI_SSL,
     .section = CS_ENCRYPTION,
     .help = "      --ssl                   SSLv3 (enables SSLv3)\n"},
    {.name = "tls-protos",
     .where = CW_FILE | CW_FRONTEND,
     .kind = CK_PROTOS,
     .field = &Q::TLS_PROTOS,
     .def = "TLSv1.2 TLSv1.3"}, // applied by the command line when nothing set protocols
    {.name = "ciphers",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::CIPHERS,
     .def = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH",
     .fe_text = &FA::ciphers,
     .long_opt = "ciphers",
     .short_opt = 'c',
     .cli = CLI_VALUE,
     .section = CS_ENCRYPTION,
     .help = "  -c  --ciphers=SUITE         Sets allowed ciphers (Default: \"%s\")\n"},
    {.name = "ssl-engine",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::SSL_ENGINE,
     .short_opt = 'e',
     .cli = CLI_VALUE,
     .section = CS_ENCRYPTION,
     .help = "  -e  --ssl-engine=NAME       Sets OpenSSL engine (Default: \"%s\")\n"},
    {.name = "prefer-server-ciphers",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::PREFER_SERVER_CIPHERS,
     .def = "off",
     .fe_int = &FA::prefer_server_ciphers,
     .long_opt = "prefer-server-ciphers",
     .short_opt = 'O',
     .cli = CLI_ON,
     .section = CS_ENCRYPTION,
     .help = "  -O  --prefer-server-ciphers Prefer server list order\n"},

    /* ---- SOCKET ---- */
    {.long_opt = "client",
     .cli = CLI_CLIENT,
     .section = CS_SOCKET,
     .help = "      --client                Enable client proxy mode\n"},
    {.name = "backend",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .def = "[127.0.0.1]:8000",
     .set = set_backend,
     .long_opt = "backend",
     .short_opt = 'b',
     .cli = CLI_VALUE,
     .section = CS_SOCKET,
     .help = "  -b  --backend=[HOST]:PORT   Backend [connect] (default is \"%s\")\n"
             "                              The -b argument can also take a UNIX domain socket "
             "path\n"
             "                              E.g. --backend=\"/path/to/sock\"\n",
     .show = show_backend},
    {.name = "frontend",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_FRONTEND,
     .def = "[*]:8443", // the built-in frontend, used while no frontend is configured
     .set = add_frontend,
     .long_opt = "frontend",
     .short_opt = 'f',
     .cli = CLI_VALUE,
     .section = CS_SOCKET,
     .help = "  -f  --frontend=[HOST]:PORT[+CERT]    Frontend [bind] (default is \"%s\")\n"
             "                                (Note: brackets are mandatory in endpoint "
             "specifiers.)\n",
     .show = show_frontend},
    {.name = "recv-bufsize",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::RECV_BUFSIZE,
     .def = "-1", // the system's default
     .long_opt = "recv-bufsize",
     .cli = CLI_VALUE,
     .section = CS_SOCKET,
     .help = "      --recv-bufsize=SIZE    Receive buffer size on client socket (Default: %s)\n"},
    {.name = "send-bufsize",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::SEND_BUFSIZE,
     .def = "-1", // the system's default
     .long_opt = "send-bufsize",
     .cli = CLI_VALUE,
     .section = CS_SOCKET,
     .help = "      --send-bufsize=SIZE    Send buffer size on client socket (Default: %s)\n"},

    /* ---- PERFORMANCE ---- */
    {.name = "workers",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::WORKERS,
     .def = "1",
     .set = set_workers,
     .long_opt = "workers",
     .short_opt = 'n',
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "  -n  --workers=NUM          Number of worker processes (Default: %s)\n"},
    {.name = "backlog",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_INT,
     .field = &Q::BACKLOG,
     .def = "100",
     .long_opt = "backlog",
     .short_opt = 'B',
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "  -B  --backlog=NUM          Set listen backlog size (Default: %s)\n"},
    {.name = "keepalive",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::KEEPALIVE,
     .def = "3600",
     .long_opt = "keepalive",
     .short_opt = 'k',
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "  -k  --keepalive=SECS       TCP keepalive on client socket (Default: %s)\n"},
    {.name = "backend-refresh",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::BACKEND_REFRESH,
     .def = "0",
     .key = "backendrefresh",
     .long_opt = "backendrefresh",
     // The spelling the usage text has always shown, beside the one scripts already use.
     .long_alt = "backend-refresh",
     .short_opt = 'R',
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help =
         "  -R  --backend-refresh=SECS Periodic backend IP lookup, 0 to disable (Default: %s)\n"},
    {.name = "client-header-timeout",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::CLIENT_HEADER_TIMEOUT,
     .def = "60",
     .long_opt = "client-header-timeout",
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "      --client-header-timeout=SECS  Time for a request head, 0 to disable "
             "(Default: %s)\n"},
    {.name = "client-idle-timeout",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::CLIENT_IDLE_TIMEOUT,
     .def = "75",
     .long_opt = "client-idle-timeout",
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "      --client-idle-timeout=SECS    Idle keep-alive client, 0 to disable "
             "(Default: %s)\n"},
    {.name = "backend-read-timeout",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::BACKEND_READ_TIMEOUT,
     .def = "60",
     .long_opt = "backend-read-timeout",
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "      --backend-read-timeout=SECS   Silent backend, 0 to disable (Default: %s)\n"},
    {.name = "max-conns-per-client",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::MAX_CONNS_PER_CLIENT,
     .def = "0",
     .long_opt = "max-conns-per-client",
     .cli = CLI_VALUE,
     .section = CS_PERFORMANCE,
     .help = "      --max-conns-per-client=NUM    Connections per client address, 0 = no cap "
             "(Default: %s)\n"},

    /* ---- SECURITY ---- */
    {.name = "chroot",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::CHROOT,
     .set = set_chroot,
     .long_opt = "chroot",
     .short_opt = 'r',
     .cli = CLI_VALUE,
     .section = CS_SECURITY,
     .help = "  -r  --chroot=DIR           Sets chroot directory (Default: \"%s\")\n"},
    {.name = "user",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::UID,
     .set = set_user,
     .long_opt = "user",
     .short_opt = 'u',
     .cli = CLI_VALUE,
     .section = CS_SECURITY,
     .help =
         "  -u  --user=USER            Set uid/gid after binding the socket (Default: \"%s\")\n",
     .show = show_user},
    {.name = "group",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::GID,
     .set = set_group,
     .long_opt = "group",
     .short_opt = 'g',
     .cli = CLI_VALUE,
     .section = CS_SECURITY,
     .help = "  -g  --group=GROUP          Set gid after binding the socket (Default: \"%s\")\n",
     .show = show_group},
    {.name = "core-dumps",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::CORE_DUMPS,
     .def = "off",
     .long_opt = "core-dumps",
     .cli = CLI_ON,
     .section = CS_SECURITY,
     .help = "      --core-dumps           Let workers dump core (they hold the private keys) "
             "(Default: %s)\n"},

    /* ---- LOGGING ---- */
    {.name = "quiet",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .set = set_quiet,
     .long_opt = "quiet",
     .short_opt = 'q',
     .cli = CLI_ON,
     .section = CS_LOGGING,
     .help = "  -q  --quiet                Be quiet; emit only error messages (deprecated, use "
             "'log-level')\n"},
    {.name = "log-level",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::LOG_LEVEL,
     .def = "0",
     .long_opt = "log-level",
     .short_opt = 'L',
     .cli = CLI_VALUE,
     .section = CS_LOGGING,
     .help = "  -L  --log-level=NUM        Log level. 0=silence, 1=err, 2=info/debug (Default: "
             "%s)\n"},
    {.name = "log-filename",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::LOG_FILENAME,
     .path = true,
     .long_opt = "log-filename",
     .short_opt = 'l',
     .cli = CLI_VALUE,
     .section = CS_LOGGING,
     .help = "  -l  --log-filename=FILE    Send log message to a logfile instead of "
             "stderr/stdout\n"},
    {.name = "syslog",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::SYSLOG,
     .def = "off",
     .long_opt = "syslog",
     .short_opt = 's',
     .cli = CLI_ON,
     .section = CS_LOGGING,
     .help = "  -s  --syslog               Send log message to syslog in addition to "
             "stderr/stdout\n"},
    {.name = "syslog-facility",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::SYSLOG_FACILITY,
     .def = "daemon",
     .set = set_facility,
     .long_opt = "syslog-facility",
     .cli = CLI_VALUE,
     .section = CS_LOGGING,
     .help = "      --syslog-facility=FACILITY    Syslog facility to use (Default: \"%s\")\n",
     .show = show_facility},

    /* ---- OTHER OPTIONS ---- */
    {.name = "daemon",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::DAEMON,
     .def = "off",
     .long_opt = "daemon",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --daemon               Fork into background and become a daemon (Default: "
             "%s)\n"},
    {.name = "write-ip",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::WRITE_IP,
     .def = "off",
     .long_opt = "write-ip",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --write-ip             Write 1 octet with the IP family followed by the IP\n"
             "                             address in 4 (IPv4) or 16 (IPv6) octets little-endian\n"
             "                             to backend before the actual data\n"
             "                             (Default: %s)\n"},
    {.name = "write-proxy-v1",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::WRITE_PROXY_V1,
     .def = "off",
     .long_opt = "write-proxy-v1",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --write-proxy-v1       Write HaProxy's PROXY v1 (IPv4 or IPv6) protocol line\n"
             "                             before actual data\n"
             "                             (Default: %s)\n"},
    {.name = "write-proxy-v2",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::WRITE_PROXY_V2,
     .def = "off",
     .long_opt = "write-proxy-v2",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --write-proxy-v2       Write HaProxy's PROXY v2 binary (IPv4 or IPv6)  "
             "protocol line\n"
             "                             before actual data\n"
             "                             (Default: %s)\n"},
    {.name = "write-proxy",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::WRITE_PROXY_V2,
     .def = "off",
     .long_opt = "write-proxy",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --write-proxy          Equivalent to --write-proxy-v2. For PROXY version 1 "
             "use\n"
             "                              --write-proxy-v1 explicitly\n"},
    {.name = "proxy-proxy",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::PROXY_PROXY,
     .def = "off",
     .long_opt = "proxy-proxy",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --proxy-proxy          Proxy HaProxy's PROXY (IPv4 or IPv6) protocol line\n"
             "                             before actual data (PROXY v1 only)\n"
             "                             (Default: %s)\n"},
    {.name = "sni-nomatch-abort",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_BOOL,
     .field = &Q::SNI_NOMATCH_ABORT,
     .def = "off",
     .fe_int = &FA::sni_nomatch_abort,
     .long_opt = "sni-nomatch-abort",
     .cli = CLI_SET,
     .section = CS_OTHER,
     .help = "      --sni-nomatch-abort    Abort handshake when client submits an unrecognized "
             "SNI server name\n"
             "                             (Default: %s)\n"},
    {.name = "ocsp-dir",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT_OR_NONE,
     .field = &Q::OCSP_DIR,
     .path = true,
     .def = "/var/lib/quorvex/",
     .long_opt = "ocsp-dir",
     .short_opt = 'o',
     .cli = CLI_VALUE,
     .section = CS_OTHER,
     .help = "      --ocsp-dir=DIR         Set OCSP staple cache directory\n"
             "                             This enables automated retrieval and stapling of "
             "OCSP responses\n"
             "                             (Default: \"%s\")\n"},

    /* ---- closing lines ---- */
    {.long_opt = "test",
     .short_opt = 't',
     .cli = CLI_TEST,
     .section = CS_TAIL,
     .help = "  -t  --test                 Test configuration and exit\n"},
    {.name = "pidfile",
     .where = CW_VALIDATOR, // a keyword, but no record: the pid file is an option only
     .kind = CK_TEXT,
     .field = &Q::PIDFILE,
     .path = true,
     .long_opt = "pidfile",
     .short_opt = 'p',
     .cli = CLI_VALUE,
     .section = CS_TAIL,
     .help = "  -p  --pidfile=FILE         PID file\n"},
    {.long_opt = "version",
     .short_opt = 'V',
     .cli = CLI_VERSION,
     .section = CS_TAIL,
     .help = "  -V  --version              Print program version and exit\n"},
    {.long_opt = "help",
     .short_opt = 'h',
     .cli = CLI_HELP,
     .section = CS_TAIL,
     .help = "  -h  --help                 This help message\n"},

    /* ---- not in the usage text ---- */
    {.name = "alpn-protos",
     .where = CW_FILE | CW_VALIDATOR,
     .kind = CK_TEXT,
     .field = &Q::ALPN_PROTOS,
     .long_opt = "alpn-protos",
     .cli = CLI_VALUE},
    {.name = "pem-file",
     .where = CW_FILE | CW_FRONTEND | CW_VALIDATOR,
     .kind = CK_CERT_FILE,
     .set = add_pem_file}, // also every non-option argument of the command line
    {.name = "pem-dir", .where = CW_FILE, .kind = CK_DIR, .field = &Q::PEM_DIR, .path = true},
    {.name = "pem-dir-glob", .where = CW_FILE, .kind = CK_TEXT_OR_NONE, .field = &Q::PEM_DIR_GLOB},
    {.name = "proxy-tlv", .where = CW_FILE, .kind = CK_BOOL, .field = &Q::PROXY_TLV, .def = "on"},
    {.name = "ocsp-verify-staple",
     .where = CW_FILE | CW_CERT,
     .kind = CK_BOOL,
     .field = &Q::OCSP_VERIFY_STAPLE,
     .def = "off",
     .cert_int = &CF::ocsp_verify_staple},
    {.name = "ocsp-resp-tmo",
     .where = CW_FILE,
     .kind = CK_SECONDS,
     .field = &Q::OCSP_RESP_TMO,
     .def = "10"},
    {.name = "ocsp-connect-tmo",
     .where = CW_FILE,
     .kind = CK_SECONDS,
     .field = &Q::OCSP_CONNECT_TMO,
     .def = "4"},
    {.name = "ocsp-refresh-interval",
     .where = CW_FILE,
     .kind = CK_UINT,
     .field = &Q::OCSP_REFRESH_INTERVAL,
     .def = "1800"},
    // Known to the validator only: writing them in the file is a syntax error.
    {.name = "backend-connect-timeout",
     .where = CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::BACKEND_CONNECT_TIMEOUT,
     .def = "30"},
    {.name = "ssl-handshake-timeout",
     .where = CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::SSL_HANDSHAKE_TIMEOUT,
     .def = "30"},
    {.name = "ring-slots",
     .where = CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::RING_SLOTS,
     .def = "0"},
    {.name = "ring-data-len",
     .where = CW_VALIDATOR,
     .kind = CK_UINT,
     .field = &Q::RING_DATA_LEN,
     .def = "0"},
    // Frontend-block items.
    {.name = "host", .where = CW_FRONTEND, .kind = CK_HOST, .fe_text = &FA::host},
    {.name = "port", .where = CW_FRONTEND, .kind = CK_TEXT, .fe_text = &FA::port},
    {.name = "match-global-certs",
     .where = CW_FRONTEND,
     .kind = CK_BOOL,
     .fe_int = &FA::match_global_certs},
    // Certificate-block items.
    {.name = "cert", .where = CW_CERT, .kind = CK_TEXT, .cert_text = &CF::filename},
    {.name = "private-key", .where = CW_CERT, .kind = CK_TEXT, .cert_text = &CF::private_key},
    {.name = "ocsp-resp-file", .where = CW_CERT, .kind = CK_TEXT, .cert_text = &CF::ocsp_resp_file},
    // Records of a shared session cache, which is not built in.
    {.name = "session-cache", .where = CW_FILE | CW_UNSUPPORTED, .kind = CK_UINT},
    {.name = "shared-cache-listen", .where = CW_FILE | CW_UNSUPPORTED, .kind = CK_TEXT},
    {.name = "shared-cache-peer", .where = CW_FILE | CW_UNSUPPORTED, .kind = CK_TEXT},
    {.name = "shared-cache-if", .where = CW_FILE | CW_UNSUPPORTED, .kind = CK_TEXT},
};
// The count comes from the array itself, so a row added above is included without a number to keep
// in step.
const size_t cfg_key_count = sizeof(cfg_keys) / sizeof(cfg_keys[0]);

// Each protocol is paired with the spelling used in configuration text, such as the two names in
// the tls-protos default. The rows run from the oldest protocol to the newest.
const cfg_proto_name cfg_proto_names[] = {
    {"SSLv3", QV_PROTO_SSLV3},     {"TLSv1.0", QV_PROTO_TLSV1_0}, {"TLSv1.1", QV_PROTO_TLSV1_1},
    {"TLSv1.2", QV_PROTO_TLSV1_2}, {"TLSv1.3", QV_PROTO_TLSV1_3},
};
// Derived from the array in the same way as cfg_key_count.
const size_t cfg_proto_name_count = sizeof(cfg_proto_names) / sizeof(cfg_proto_names[0]);

// This is the reverse of set_facility: LOG_DAEMON gives "daemon". The result points to a string
// literal and must not be freed; a code outside the table gives null, which the caller has to
// expect.
const char *config_facility_name(int code) {
    for (const facility_name &f : facilities)
        if (f.code == code) return f.name;
    return nullptr;
}

// A row's key, where it has one, replaces its name for the validator. The backend-refresh row
// therefore answers "backendrefresh", while workers, which has no key, answers "workers". Null
// means that the row is not a validator keyword at all.
const char *cfg_key_validator_name(const cfg_key &k) {
    if (!(k.where & CW_VALIDATOR)) return nullptr;
    return k.key ? k.key : k.name;
}

// The search goes by the validator's spelling, so "backendrefresh" finds its row and
// "backend-refresh" does not; cfg_key_by_name is the other way round.
const cfg_key *cfg_key_for_validator(const char *k) {
    for (const cfg_key &row : cfg_keys) {
        const char *n = cfg_key_validator_name(row);
        // The null test has to come first: rows without CW_VALIDATOR, such as pem-dir or host,
        // yield no name, and strcmp must not be given null.
        if (n != nullptr && strcmp(n, k) == 0) return &row;
    }
    return nullptr;
}

// The where flags are not looked at, so this also returns rows meant for another kind of block,
// for the validator alone or marked CW_UNSUPPORTED. The caller has to test them. Rows that are
// mere command-line options, such as help and version, have no name and are passed over.
const cfg_key *cfg_key_by_name(const char *name) {
    for (const cfg_key &row : cfg_keys)
        if (row.name != nullptr && strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Rows without a default leave their field as it is, so UID, GID, CHROOT and the like need a
// starting value from elsewhere. The string fields must hold null or allocated memory beforehand,
// since set_backend frees what it finds. Settings made earlier are overwritten, so this has to run
// before user values are applied.
void cfg_key_apply_defaults(quorvex_cfg *cfg) {
    for (const cfg_key &k : cfg_keys) {
        // The built-in frontend is made by config_new; protocols are settled by the command line.
        if (k.def == nullptr || k.kind == CK_FRONTEND || k.kind == CK_PROTOS) continue;
        // The setter goes before the field because some rows have both. For syslog-facility the
        // plain number branch would read "daemon" as 0, which is LOG_KERN; set_facility looks the
        // name up. The backend row has no field, so its setter is the sole way to store its
        // default.
        if (k.set != nullptr) {
            // The call is the argument of the assertion, so the defaults of backend, workers and
            // syslog-facility are stored just because the macro evaluates it. A failure here means
            // that the table holds a default its own setter refuses.
            KAS_ASSERT_TEXT(k.set(k.def, cfg) == 1, "default accepted by its setter");
        } else if (k.field.i != nullptr) {
            // For a CK_BOOL row "on" in any case gives 1 and every other text gives 0, so a
            // default must not be written as "yes" or "1". Other kinds are read as decimal numbers
            // without a range check, which lets a marker such as "-1" through; text that is no
            // number would become 0.
            cfg->*k.field.i =
                k.kind == CK_BOOL ? strcasecmp(k.def, "on") == 0 : (int)strtol(k.def, nullptr, 10);
        } else if (k.field.l != nullptr) {
            // The base is fixed at 10, so a leading zero in a default does not turn it into an
            // octal number.
            cfg->*k.field.l = strtoll(k.def, nullptr, 10);
        } else if (k.field.d != nullptr) {
            // Unlike the integer branches, this one keeps a fraction: "0.5" would stay 0.5 and not
            // become 0.
            cfg->*k.field.d = strtod(k.def, nullptr);
        } else if (k.field.s != nullptr) {
            // The literal in the table is not stored as such, because cfg_key_free_texts later
            // passes the field to free, which needs allocated memory.
            config_assign_str(&(cfg->*k.field.s), k.def);
        }
    }
}

// This reaches the strings that a row names through its field. BACKEND_HOST, BACKEND_PORT,
// BACKEND_PATH, the frontends and the certificates have no such row and must be released
// separately. A new string member is covered as soon as a row points to it.
void cfg_key_free_texts(quorvex_cfg *cfg) {
    for (const cfg_key &k : cfg_keys) {
        if (k.field.s == nullptr) continue;
        free(cfg->*k.field.s);
        // Clearing the pointer lets the function run twice, or two rows share one string field,
        // without a double free, since free accepts null.
        cfg->*k.field.s = nullptr;
    }
}

// The value is read from cfg and not from the row's default text, so it shows a default just as
// long as cfg has not been changed by the user. With WORKERS set to 4 the result is "4", although
// the table says "1".
std::string cfg_key_shown_default(const cfg_key &k, const quorvex_cfg *cfg) {
    // The text is copied into the returned string, so a show function may reuse its buffer. It
    // must not return null, from which a std::string cannot be built.
    if (k.show != nullptr) return k.show(cfg);
    // A flag is shown as a word and any other int as its digits. The row's kind has to decide,
    // because both are stored as int.
    if (k.field.i != nullptr)
        return k.kind == CK_BOOL ? config_disp_bool(cfg->*k.field.i)
                                 : std::to_string(cfg->*k.field.i);
    if (k.field.l != nullptr) return std::to_string(cfg->*k.field.l);
    if (k.field.s != nullptr) return config_disp_str(cfg->*k.field.s);
    // Rows with neither a show function nor an int, long or string field end here, such as quiet.
    // A field held through field.d would show as empty too.
    return "";
}
