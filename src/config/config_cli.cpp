// Command line, usage text and version output.
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/check.h"
#include "config/cfg_keys.h"
#include "config/configuration.h"

namespace {

// Turns argc and argv into a checked configuration record and prints the usage text, both driven
// by the key table cfg_keys. config_parse_cli walks the arguments twice: configuration files and
// plain flags first, then options with values, which go through config_param_validate. Tests that
// compare several settings run after both walks, when the values are final. Three flags outlive a
// call until config_reset_cli_flags clears them. The display helpers for users, groups and
// endpoints share tmp_buf, so a result must be used or copied before the next of those calls.
char tmp_buf[150];

// Set by --tls, --ssl and --client; they stay set for later calls (a reload passes the
// same arguments again).
int cli_tls_flag;
int cli_ssl_flag;
int cli_client_flag;

// Accepted by the option parser, then refused as invalid parameters.
const char *const REFUSED_SHORT_OPTS = "C:U:P:M:";

// Code getopt_long returns for a row: its letter, or a number above every character.
int option_code(size_t row) {
    // A row without a letter gets 256 plus its index, so row 5 returns 261. row_of_option reverses
    // this.
    return cfg_keys[row].short_opt != 0 ? cfg_keys[row].short_opt : 256 + (int)row;
}

bool takes_argument(const cfg_key &k) {
    return k.cli == CLI_VALUE || k.cli == CLI_CONFIG;
}

// The option tables of getopt_long, built from the key table.
struct option_tables {
    std::vector<struct option> longs;
    std::string shorts;
    option_tables() {
        for (size_t i = 0; i < cfg_key_count; i++) {
            const cfg_key &k = cfg_keys[i];
            if (k.cli == CLI_NONE) continue;
            int has_arg = takes_argument(k) ? required_argument : no_argument;
            for (const char *name : {k.long_opt, k.long_alt})
                if (name != nullptr) longs.push_back({name, has_arg, nullptr, option_code(i)});
            if (k.short_opt != 0) {
                shorts += k.short_opt;
                if (has_arg == required_argument) shorts += ':';
            }
        }
        // getopt_long finds the end of the array by this all-zero entry, so it must stay last.
        longs.push_back({nullptr, 0, nullptr, 0});
        // These letters take an argument so that the word after -C, say, is consumed with it and
        // not taken for a PEM file name.
        shorts += REFUSED_SHORT_OPTS;
    }
};

const option_tables &options() {
    static const option_tables t;
    return t;
}

// The row of an option code, or none (the refused letters).
const cfg_key *row_of_option(int c) {
    if (c >= 256 && (size_t)(c - 256) < cfg_key_count) return &cfg_keys[c - 256];
    for (size_t i = 0; i < cfg_key_count; i++)
        if (cfg_keys[i].short_opt != 0 && cfg_keys[i].short_opt == c) return &cfg_keys[i];
    return nullptr;
}

const char *base_name(const char *path) {
    // argv[0] is absent when argc is 0, so a fixed name stands in. Otherwise the result points
    // into path: "/usr/sbin/quorvex" gives "quorvex".
    if (path == nullptr) return "quorvex";
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Options that set a field or a remembered flag directly, in both passes; false for others.
bool apply_flag_option(const cfg_key *k, quorvex_cfg *cfg) {
    // A refused letter has no row; returning false lets the first pass ignore it and the second
    // report it.
    if (k == nullptr) return false;
    switch (k->cli) {
    case CLI_TLS:
        cli_tls_flag = 1;
        return true;
    case CLI_SSL:
        cli_ssl_flag = 1;
        return true;
    case CLI_CLIENT:
        cli_client_flag = 1;
        return true;
    case CLI_SET:
        KAS_AN(k->field.i);
        // The repeat in the second pass lets the option win over a configuration file named after
        // it, which may have changed the field during the first.
        cfg->*k->field.i = 1;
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

// Returns 0 when cfg passed the checks and 1 when the caller must stop. The 1 covers errors, but
// also --help, --version and a run without arguments whose ./config.cfg does not load, which print
// to stdout. After a 1, cfg may be partly filled.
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
    const option_tables &opts = options();
    while (argc > 1 &&
           (c = getopt_long(argc, argv, opts.shorts.c_str(), opts.longs.data(), &idx)) != -1) {
        if (c == '?' || c == ':') return invalid_params(prog);
        const cfg_key *k = row_of_option(c);
        if (k != nullptr && k->cli == CLI_CONFIG) {
            if (config_file_parse(optarg, cfg) != 0) return 1;
            continue;
        }
        apply_flag_option(k, cfg);
    }
    // Taken between the passes, so it holds what the files set but not what value options set in
    // the second pass. The test for --tls and --ssl further down needs that difference.
    const int tls_protos_config_file = cfg->TLS_PROTOS;

    // Second pass: the options override whatever the files said.
    optind = 0;
    // A malformed option already ended the first pass with getopt's own message, so this one stays
    // quiet.
    opterr = 0;
    while (argc > 1 &&
           (c = getopt_long(argc, argv, opts.shorts.c_str(), opts.longs.data(), &idx)) != -1) {
        const cfg_key *k = row_of_option(c);
        if (k == nullptr) return invalid_params(prog); // -C, -U, -P, -M and the unexpected
        if (apply_flag_option(k, cfg)) continue;
        switch (k->cli) {
        // Reading the file again here would undo options already applied in this pass.
        case CLI_CONFIG:
            continue;
        case CLI_TEST:
            cfg->TEST = 1;
            continue;
        case CLI_VERSION:
            printf("%s %s\n", base_name(prog), QUORVEX_VERSION);
            return 1;
        case CLI_HELP:
            config_print_usage_fd(prog, stdout);
            return 1;
        case CLI_VALUE:
        case CLI_ON:
            // A switch without a value is validated as "on". The null file name makes the error
            // text name the key instead of a file and line.
            if (config_param_validate(cfg_key_validator_name(*k),
                                      k->cli == CLI_VALUE ? optarg : "on", cfg, nullptr, 0) != 0)
                return 1;
            continue;
        default:
            return invalid_params(prog);
        }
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

    // !! turns a non-zero field into 1, so the sum counts the chosen modes: WRITE_IP and
    // WRITE_PROXY_V1 together give 1 + 0 + 1 + 0 = 2, which is refused.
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
        // The first byte is the length of the first name. With "h2,http/1.1" it is 2 and the list
        // is 12 bytes long, so 3 < 12 shows a second name; with "h2" alone, 3 < 3 is false.
        if (cfg->ALPN_PROTOS_LV[0] + 1u < cfg->ALPN_PROTOS_LV_LEN && !cfg->WRITE_PROXY_V2) {
            config_error_set("alpn-protos is specified with more than one protocol while proxy-v2 "
                             "is  not selected. This is a "
                             "configuration error.");
            return 1;
        }
    }

    // getopt_long moves arguments that are not options to the end, so the rest are PEM files.
    // Without arguments optind is still 0, and the argc test keeps the program name from being
    // loaded as a certificate.
    for (int i = optind; argc > 1 && i < argc; i++)
        if (config_param_validate("pem-file", argv[i], cfg, nullptr, 0) != 0) return 1;

    // Comes after the named PEM files because the scan fills DEFAULT_PEM_FILE only if it is still
    // empty.
    if (cfg->PEM_DIR != nullptr && config_scan_pem_dir(cfg->PEM_DIR, cfg) != 0) return 1;

    // Without a default certificate, a frontend has to bring its own; client mode skips the test.
    if (!cfg->CLIENT && cfg->DEFAULT_PEM_FILE == nullptr) {
        for (front_arg *fa : cfg->FRONT_ARGS) {
            if (fa->certs.empty()) {
                config_error_set("No x509 certificate PEM file specified for frontend '%s'!",
                                 fa->key_text);
                return 1;
            }
        }
    }

    // A missing directory is dropped silently and a non-directory with a warning; neither makes
    // the call fail. The pointer is cleared so that config_destroy does not free it again.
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
    // The precisions limit the result to 48 characters, well inside tmp_buf. A null host shows as
    // a wildcard, giving "[*]:443" for port "443".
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
    // A throwaway record with the built-in defaults, so the text shows those and not the running
    // configuration's values.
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
            // The help text is printed with fputs and never used as a format, so only the first %s
            // is replaced and other percent signs come out as written.
            if (at != std::string::npos) text.replace(at, 2, cfg_key_shown_default(k, cfg));
            fputs(text.c_str(), out);
        }
        if (sec != CS_TAIL) fputs("\n", out);
    }
    config_destroy(cfg);
}
