// The table of configuration keys (internal to the config module): one row per key of the
// configuration file, the key validator and the command line. The scanner's keywords, the
// generic records and block items of the file parser, the validator's plain stores, the
// option table of the command line, the usage text and the defaults of a fresh record are
// all read from it. docs/configuration.md is checked against it by a unit test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "config/configuration.h"

// What a value looks like, and how the generic code stores it.
enum cfg_kind {
    CK_NONE,         // no value (command-line-only entries)
    CK_BOOL,         // boolean word in the file; stored as 0 / 1
    CK_INT,          // number; the validator accepts negatives
    CK_UINT,         // number; the validator refuses negatives
    CK_SECONDS,      // number in the file, stored as seconds in a double
    CK_TEXT,         // string; "" changes nothing
    CK_TEXT_OR_NONE, // string; "" in the file makes the field none
    CK_DIR,          // like CK_TEXT_OR_NONE, and the file's value gets a final "/"
    CK_HOST,         // frontend host: "*" is the wildcard (none), "" changes nothing
    CK_PROTOS,       // list of protocol names (tls-protos)
    CK_PROTO_SET,    // boolean shorthand for a protocol set (tls, ssl)
    CK_FRONTEND,     // endpoint string or frontend block
    CK_CERT_FILE,    // path string or certificate block
};

// Where a key is accepted (bits of cfg_key::where). The command line accepts every row
// with an option.
enum : unsigned {
    CW_FILE = 1u << 0,        // a global record of the configuration file
    CW_FRONTEND = 1u << 1,    // an item of a frontend block
    CW_CERT = 1u << 2,        // an item of a certificate (pem-file) block
    CW_VALIDATOR = 1u << 3,   // a key of config_param_validate
    CW_UNSUPPORTED = 1u << 4, // a file record that stops the parse (feature not built in)
};

// How a command-line option applies.
enum cfg_cli {
    CLI_NONE,    // no option
    CLI_VALUE,   // its argument goes through the validator
    CLI_ON,      // no argument; the validator gets "on"
    CLI_SET,     // no argument; the field is set to 1 directly, in both passes
    CLI_CONFIG,  // --config=FILE
    CLI_TLS,     // remembered, applied at the end
    CLI_SSL,     // remembered, applied at the end
    CLI_CLIENT,  // remembered, applied at the end
    CLI_TEST,    // TEST := 1
    CLI_VERSION, // version output, result 1
    CLI_HELP,    // usage text, result 1
};

// Sections of the usage text, in their order.
enum cfg_section {
    CS_NONE, // not in the usage text
    CS_CONFIGURATION,
    CS_ENCRYPTION,
    CS_SOCKET,
    CS_PERFORMANCE,
    CS_SECURITY,
    CS_LOGGING,
    CS_OTHER,
    CS_TAIL, // the closing lines, without a heading
    CS_COUNT
};

// A field of quorvex_cfg of one of the four stored types.
struct cfg_field {
    int quorvex_cfg::*i = nullptr;
    int64_t quorvex_cfg::*l = nullptr;
    double quorvex_cfg::*d = nullptr;
    char *quorvex_cfg::*s = nullptr;
    constexpr cfg_field() = default;
    constexpr cfg_field(int quorvex_cfg::*p) : i(p) {}
    constexpr cfg_field(int64_t quorvex_cfg::*p) : l(p) {}
    constexpr cfg_field(double quorvex_cfg::*p) : d(p) {}
    constexpr cfg_field(char *quorvex_cfg::*p) : s(p) {}
    bool present() const { return i != nullptr || l != nullptr || d != nullptr || s != nullptr; }
};

struct cfg_key {
    const char *name = nullptr; // file keyword; none for command-line-only entries
    unsigned where = 0;         // CW_* bits
    cfg_kind kind = CK_NONE;
    cfg_field field = {};      // the global field the generic store and display use
    bool path = false;         // the field names a file: made absolute by config_absolute_paths
    const char *def = nullptr; // default, written as in the file ("on", "60", "[*]:8443")
    // The validator's store where the generic one does not fit: 1 success, 0 failure with
    // the reason in the error buffer. It also applies the default and the file's value.
    int (*set)(const char *v, quorvex_cfg *cfg) = nullptr;
    int front_arg::*fe_int = nullptr;          // frontend-block item: boolean field
    char *front_arg::*fe_text = nullptr;       // frontend-block item: text field
    int cfg_cert_file::*cert_int = nullptr;    // certificate-block item: boolean field
    char *cfg_cert_file::*cert_text = nullptr; // certificate-block item: text field
    const char *key = nullptr;                 // validator key when it differs from name
    const char *long_opt = nullptr;            // --long option
    const char *long_alt = nullptr;            // a second spelling of it
    char short_opt = 0;                        // -x option
    cfg_cli cli = CLI_NONE;
    cfg_section section = CS_NONE;
    const char *help = nullptr; // usage lines; "%s" stands for the default shown
    // The default as the usage text shows it, when not the field's own value.
    const char *(*show)(const quorvex_cfg *cfg) = nullptr;
};

extern const cfg_key cfg_keys[];
extern const size_t cfg_key_count;

// Protocol names of tls-protos and their bits; keywords of the scanner too.
struct cfg_proto_name {
    const char *name;
    int bit;
};
extern const cfg_proto_name cfg_proto_names[];
extern const size_t cfg_proto_name_count;

// The validator's name of a row (key, else name), or none.
const char *cfg_key_validator_name(const cfg_key &k);
// The row the validator knows under k, or none.
const cfg_key *cfg_key_for_validator(const char *k);
// The row of file keyword name, or none.
const cfg_key *cfg_key_by_name(const char *name);
// Sets the defaults of every row on a zeroed record (the built-in frontend excepted).
void cfg_key_apply_defaults(quorvex_cfg *cfg);
// Frees every text field of the rows (config_destroy).
void cfg_key_free_texts(quorvex_cfg *cfg);
// Frees every text field of the rows (config_destroy).
void cfg_key_free_texts(quorvex_cfg *cfg);
// The default of k as the usage text shows it, read from cfg (a fresh record).
std::string cfg_key_shown_default(const cfg_key &k, const quorvex_cfg *cfg);
