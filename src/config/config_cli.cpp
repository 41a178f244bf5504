// Command line, usage text and version output.
#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/check.h"
#include "config/cfg_keys.h"
#include "config/configuration.h"

namespace {

char tmp_buf[150];

// Set by --tls, --ssl and --client; they stay set for later calls (a reload passes the
// same arguments again).
int cli_tls_flag;
int cli_ssl_flag;
int cli_client_flag;

const char *SHORT_OPTS = "c:e:Ob:f:n:B:l:L:C:U:p:P:M:k:r:u:g:qstVho:R:";

enum long_only {
    OPT_CONFIG = 256,
    OPT_TLS,
    OPT_SSL,
    OPT_CLIENT,
    OPT_SYSLOG_FACILITY,
    OPT_SEND_BUFSIZE,
    OPT_RECV_BUFSIZE,
    OPT_DAEMON,
    OPT_WRITE_IP,
    OPT_WRITE_PROXY_V1,
    OPT_WRITE_PROXY_V2,
    OPT_WRITE_PROXY,
    OPT_PROXY_PROXY,
    OPT_ALPN_PROTOS,
    OPT_SNI_NOMATCH_ABORT,
    OPT_CLIENT_HEADER_TIMEOUT,
    OPT_CLIENT_IDLE_TIMEOUT,
    OPT_BACKEND_READ_TIMEOUT,
    OPT_MAX_CONNS_PER_CLIENT,
    OPT_CORE_DUMPS,
};

const struct option long_options[] = {
    {"config", required_argument, nullptr, OPT_CONFIG},
    {"tls", no_argument, nullptr, OPT_TLS},
    {"ssl", no_argument, nullptr, OPT_SSL},
    {"client", no_argument, nullptr, OPT_CLIENT},
    {"ciphers", required_argument, nullptr, 'c'},
    {"prefer-server-ciphers", no_argument, nullptr, 'O'},
    {"backend", required_argument, nullptr, 'b'},
    {"frontend", required_argument, nullptr, 'f'},
    {"workers", required_argument, nullptr, 'n'},
    {"backlog", required_argument, nullptr, 'B'},
    {"pidfile", required_argument, nullptr, 'p'},
    {"keepalive", required_argument, nullptr, 'k'},
    {"backendrefresh", required_argument, nullptr, 'R'},
    // The spelling the usage text has always shown, beside the one scripts already use.
    {"backend-refresh", required_argument, nullptr, 'R'},
    {"chroot", required_argument, nullptr, 'r'},
    {"user", required_argument, nullptr, 'u'},
    {"group", required_argument, nullptr, 'g'},
    {"quiet", no_argument, nullptr, 'q'},
    {"log-filename", required_argument, nullptr, 'l'},
    {"log-level", required_argument, nullptr, 'L'},
    {"syslog", no_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, OPT_SYSLOG_FACILITY},
    {"send-bufsize", required_argument, nullptr, OPT_SEND_BUFSIZE},
    {"recv-bufsize", required_argument, nullptr, OPT_RECV_BUFSIZE},
    {"daemon", no_argument, nullptr, OPT_DAEMON},
    {"write-ip", no_argument, nullptr, OPT_WRITE_IP},
    {"write-proxy-v1", no_argument, nullptr, OPT_WRITE_PROXY_V1},
    {"write-proxy-v2", no_argument, nullptr, OPT_WRITE_PROXY_V2},
    {"write-proxy", no_argument, nullptr, OPT_WRITE_PROXY},
    {"proxy-proxy", no_argument, nullptr, OPT_PROXY_PROXY},
    {"alpn-protos", required_argument, nullptr, OPT_ALPN_PROTOS},
    {"sni-nomatch-abort", no_argument, nullptr, OPT_SNI_NOMATCH_ABORT},
    {"ocsp-dir", required_argument, nullptr, 'o'},
    {"client-header-timeout", required_argument, nullptr, OPT_CLIENT_HEADER_TIMEOUT},
    {"client-idle-timeout", required_argument, nullptr, OPT_CLIENT_IDLE_TIMEOUT},
    {"backend-read-timeout", required_argument, nullptr, OPT_BACKEND_READ_TIMEOUT},
    {"max-conns-per-client", required_argument, nullptr, OPT_MAX_CONNS_PER_CLIENT},
    {"core-dumps", no_argument, nullptr, OPT_CORE_DUMPS},
    {"test", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Options that go through the key validator: with their argument, or with "on".
struct validated_opt {
    int code;
    const char *key;
    bool takes_arg;
};
const validated_opt validated_opts[] = {
    {'c', "ciphers", true},
    {'e', "ssl-engine", true},
    {'O', "prefer-server-ciphers", false},
    {'b', "backend", true},
    {'f', "frontend", true},
    {'n', "workers", true},
    {'B', "backlog", true},
    {'p', "pidfile", true},
    {'k', "keepalive", true},
    {'R', "backendrefresh", true},
    {'r', "chroot", true},
    {'u', "user", true},
    {'g', "group", true},
    {'q', "quiet", false},
    {'l', "log-filename", true},
    {'L', "log-level", true},
    {'s', "syslog", false},
    {OPT_SYSLOG_FACILITY, "syslog-facility", true},
    {OPT_SEND_BUFSIZE, "send-bufsize", true},
    {OPT_RECV_BUFSIZE, "recv-bufsize", true},
    {OPT_ALPN_PROTOS, "alpn-protos", true},
    {'o', "ocsp-dir", true},
    {OPT_CLIENT_HEADER_TIMEOUT, "client-header-timeout", true},
    {OPT_CLIENT_IDLE_TIMEOUT, "client-idle-timeout", true},
    {OPT_BACKEND_READ_TIMEOUT, "backend-read-timeout", true},
    {OPT_MAX_CONNS_PER_CLIENT, "max-conns-per-client", true},
    {OPT_CORE_DUMPS, "core-dumps", false},
};

const char *base_name(const char *path) {
    if (path == nullptr) return "quorvex";
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Options that set a field or a remembered flag directly, in both passes; false for others.
bool apply_flag_option(int c, quorvex_cfg *cfg) {
    switch (c) {
    case OPT_TLS:
        cli_tls_flag = 1;
        return true;
    case OPT_SSL:
        cli_ssl_flag = 1;
        return true;
    case OPT_CLIENT:
        cli_client_flag = 1;
        return true;
    case OPT_DAEMON:
        cfg->DAEMON = 1;
        return true;
    case OPT_WRITE_IP:
        cfg->WRITE_IP = 1;
        return true;
    case OPT_WRITE_PROXY_V1:
        cfg->WRITE_PROXY_V1 = 1;
        return true;
    case OPT_WRITE_PROXY_V2:
    case OPT_WRITE_PROXY:
        cfg->WRITE_PROXY_V2 = 1;
        return true;
    case OPT_PROXY_PROXY:
        cfg->PROXY_PROXY = 1;
        return true;
    case OPT_SNI_NOMATCH_ABORT:
        cfg->SNI_NOMATCH_ABORT = 1;
        return true;
    default:
        return false;
    }
}

int invalid_params(const char *prog) {
    config_error_set("Invalid command line parameters. Run %s --help for instructions.",
                     base_name(prog));
    return 1;
}

} // namespace

void config_reset_cli_flags(void) {
    cli_tls_flag = 0;
    cli_ssl_flag = 0;
    cli_client_flag = 0;
}

int config_parse_cli(int argc, char **argv, quorvex_cfg *cfg) {
    KAS_AN(cfg);
    const char *prog = argc > 0 ? argv[0] : nullptr;
    int c, idx;

    optind = 0; // full reset of the option parser
    opterr = 1;
    if (argc <= 1) {
        if (config_file_parse("./config.cfg", cfg) != 0) {
            config_print_usage_fd(prog, stdout);
            return 1;
        }
    }

    // First pass: configuration files, flag options; everything else only recognised.
    while (argc > 1 && (c = getopt_long(argc, argv, SHORT_OPTS, long_options, &idx)) != -1) {
        if (c == '?' || c == ':') return invalid_params(prog);
        if (c == OPT_CONFIG) {
            if (config_file_parse(optarg, cfg) != 0) return 1;
            continue;
        }
        apply_flag_option(c, cfg);
    }
    const int tls_protos_config_file = cfg->TLS_PROTOS;

    // Second pass: the options override whatever the files said.
    optind = 0;
    opterr = 0;
    while (argc > 1 && (c = getopt_long(argc, argv, SHORT_OPTS, long_options, &idx)) != -1) {
        if (c == OPT_CONFIG || apply_flag_option(c, cfg)) continue;
        if (c == 't') {
            cfg->TEST = 1;
            continue;
        }
        if (c == 'V') {
            printf("%s %s\n", base_name(prog), QUORVEX_VERSION);
            return 1;
        }
        if (c == 'h') {
            config_print_usage_fd(prog, stdout);
            return 1;
        }
        const validated_opt *vo = nullptr;
        for (const validated_opt &o : validated_opts)
            if (o.code == c) vo = &o;
        if (vo == nullptr) return invalid_params(prog); // -C, -U, -P, -M and the unexpected
        if (config_param_validate(vo->key, vo->takes_arg ? optarg : "on", cfg, nullptr, 0) != 0)
            return 1;
    }

    if ((cli_tls_flag || cli_ssl_flag) && tls_protos_config_file != 0) {
        config_error_set("Deprecated options --tls and --ssl cannot be used to override tls-protos "
                         "in a config file.");
        return 1;
    }
    if (cli_tls_flag && cli_ssl_flag) {
        config_error_set("Options --tls and --ssl are mutually exclusive.");
        return 1;
    }
    if (cli_ssl_flag)
        cfg->TLS_PROTOS = QV_PROTOS_SSL;
    else if (cli_tls_flag)
        cfg->TLS_PROTOS = QV_PROTOS_TLS;
    if (cfg->TLS_PROTOS == 0) cfg->TLS_PROTOS = QV_PROTOS_DEFAULT;

    if (cli_client_flag) cfg->CLIENT = 1;

    if (!!cfg->WRITE_IP + !!cfg->PROXY_PROXY + !!cfg->WRITE_PROXY_V1 + !!cfg->WRITE_PROXY_V2 > 1) {
        config_error_set("Options --write-ip, --write-proxy-proxy, --write-proxy-v1 and "
                         "--write-proxy-v2 are mutually exclusive.");
        return 1;
    }

    if (cfg->ALPN_PROTOS != nullptr) {
        char *reason = nullptr;
        if (!create_alpn_callback_data(cfg, &reason)) {
            if (reason != nullptr)
                config_error_set("alpn-protos configuration \"%s\" is bad. %s", cfg->ALPN_PROTOS,
                                 reason);
            else
                config_error_set(
                    "alpn-protos configuration \"%s\" is bad. See man page for more info.",
                    cfg->ALPN_PROTOS);
            return 1;
        }
        KAS_AN(cfg->ALPN_PROTOS_LV);
        if (cfg->ALPN_PROTOS_LV[0] + 1u < cfg->ALPN_PROTOS_LV_LEN && !cfg->WRITE_PROXY_V2) {
            config_error_set("alpn-protos is specified with more than one protocol while proxy-v2 "
                             "is  not selected. This is a "
                             "configuration error.");
            return 1;
        }
    }

    for (int i = optind; argc > 1 && i < argc; i++)
        if (config_param_validate("pem-file", argv[i], cfg, nullptr, 0) != 0) return 1;

    if (cfg->PEM_DIR != nullptr && config_scan_pem_dir(cfg->PEM_DIR, cfg) != 0) return 1;

    if (!cfg->CLIENT && cfg->DEFAULT_PEM_FILE == nullptr) {
        for (front_arg *fa : cfg->FRONT_ARGS) {
            if (fa->certs.empty()) {
                config_error_set("No x509 certificate PEM file specified for frontend '%s'!",
                                 fa->key_text);
                return 1;
            }
        }
    }

    if (cfg->OCSP_DIR != nullptr) {
        struct stat st;
        if (stat(cfg->OCSP_DIR, &st) != 0) {
            free(cfg->OCSP_DIR);
            cfg->OCSP_DIR = nullptr;
        } else if (!S_ISDIR(st.st_mode)) {
            fprintf(stderr,
                    "{ocsp} Bad ocsp-dir '%s': Not a directory. OCSP stapling will be disabled.\n",
                    cfg->OCSP_DIR);
            free(cfg->OCSP_DIR);
            cfg->OCSP_DIR = nullptr;
        }
    }
    return 0;
}

/* ---- usage text ---- */

const char *config_disp_str(const char *s) {
    return s ? s : "";
}

const char *config_disp_bool(int b) {
    return b > 0 ? "on" : "off";
}

const char *config_disp_uid(int uid) {
    tmp_buf[0] = '\0';
    if (uid == 0 && geteuid() != 0) return tmp_buf;
    struct passwd *pw = uid >= 0 ? getpwuid((uid_t)uid) : nullptr;
    if (pw != nullptr) snprintf(tmp_buf, sizeof(tmp_buf), "%.149s", pw->pw_name);
    return tmp_buf;
}

const char *config_disp_gid(int gid) {
    tmp_buf[0] = '\0';
    if (gid == 0 && geteuid() != 0) return tmp_buf;
    struct group *gr = gid >= 0 ? getgrgid((gid_t)gid) : nullptr;
    if (gr != nullptr) snprintf(tmp_buf, sizeof(tmp_buf), "%.149s", gr->gr_name);
    return tmp_buf;
}

const char *config_disp_hostport(const char *host, const char *port) {
    tmp_buf[0] = '\0';
    if (host == nullptr && port == nullptr) return tmp_buf;
    snprintf(tmp_buf, sizeof(tmp_buf), "[%.40s]:%.5s", host ? host : "*", port ? port : "");
    return tmp_buf;
}

const char *config_disp_log_facility(int facility) {
    const char *n = config_facility_name(facility);
    return n ? n : "UNKNOWN";
}

void config_print_usage(const char *prog) {
    config_print_usage_fd(prog, stdout);
}

void config_print_usage_fd(const char *prog, FILE *out) {
    // Section headings, in the order of cfg_section; the closing lines have none.
    static const char *const headings[CS_COUNT] = {
        "",
        "CONFIGURATION:\n\n",
        "ENCRYPTION METHODS:\n\n",
        "SOCKET:\n\n",
        "PERFORMANCE:\n\n",
        "SECURITY:\n\n",
        "LOGGING:\n",
        "OTHER OPTIONS:\n",
        "",
    };
    quorvex_cfg *cfg = config_new();
    KAS_AN(cfg);
    if (out == nullptr) out = stderr;

    fprintf(out, "Usage: %s [OPTIONS] PEM\n\n", base_name(prog));
    fprintf(out, "This is quorvex, a TLS-terminating proxy that inspects every client request with "
                 "a built-in web "
                 "application firewall.\n\n");
    for (int sec = CS_CONFIGURATION; sec < CS_COUNT; sec++) {
        fputs(headings[sec], out);
        for (size_t i = 0; i < cfg_key_count; i++) {
            const cfg_key &k = cfg_keys[i];
            if (k.section != sec || k.help == nullptr) continue;
            std::string text = k.help;
            size_t at = text.find("%s");
            if (at != std::string::npos) text.replace(at, 2, cfg_key_shown_default(k, cfg));
            fputs(text.c_str(), out);
        }
        if (sec != CS_TAIL) fputs("\n", out);
    }
    config_destroy(cfg);
}
