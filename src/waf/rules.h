// Rule model of the firewall: rules, their patterns and zones, the rule lists
// consulted at each inspection point, the location record and the firewall
// settings read from "ml.cfg".
//
// The whole rule set is built once at start-up (init_rules) from the rule-set
// pool and only read afterwards; workers inherit it across fork.
#pragma once

#include <cstddef>
#include <cstdint>

#include "waf/pool.h"
#include "waf/regex.h"

struct http_msg;

// Match kinds of a pattern.
enum : int32_t {
    MATCH_BAD = -1, // expression that did not compile: never matches
    MATCH_RX = 0,
    MATCH_STR = 1,
    MATCH_LIST = 2,
    MATCH_XSS = 5,
    MATCH_SQLI = 6,
};

// Zones a rule names (bits of nx_basic_rule::zones).
enum : uint32_t {
    NX_MZ_ARGS = 1u << 0,
    NX_MZ_ARGS_VAR = 1u << 1,
    NX_MZ_HEADERS = 1u << 2,
    NX_MZ_HEADERS_VAR = 1u << 3,
    NX_MZ_BODY = 1u << 4,
    NX_MZ_BODY_VAR = 1u << 5,
    NX_MZ_RAW_BODY = 1u << 6,
    NX_MZ_URL = 1u << 7,
    NX_MZ_FILE = 1u << 8,
    NX_MZ_COOKIES = 1u << 9,
    NX_MZ_DDOS = 1u << 10,
};

// Inspection points: the zone argument of chk_all_rules.
enum : int {
    ZONE_USER_AGENT = 0, // header_rules
    ZONE_PATH = 1,       // path_rules
    ZONE_ARG_VALUE = 2,  // arg_rules
    ZONE_ARG_NAME = 3,   // name_rules: argument names (query, form, multipart, JSON keys)
    ZONE_HEADER = 4,     // header_rules: any header, by the rules' header names
    ZONE_FILE_NAME = 7,  // file_rules
    ZONE_COOKIE = 8,     // cookie_rules
    ZONE_DDOS = 9,       // ddos_rules
};

// The pattern of a rule: how to match and where. Created zeroed, so a rule
// without a pattern token is MATCH_RX with no expression and never matches.
struct nx_basic_rule {
    int32_t match_type; // MATCH_*
    uint32_t negative;  // inverts MATCH_RX and MATCH_STR
    uint32_t zones;     // NX_MZ_* bits
    uint32_t rx_mz;     // an "_X" zone item was read: later names must compile
    nx_str *str;        // MATCH_STR: lower-cased substring
    nx_regex *rx;       // MATCH_RX: compiled expression (caseless, multi-line)
    nx_array *list;     // MATCH_LIST: array of nx_str, each lower-cased
    void *list_index;   // MATCH_LIST: one-pass phrase index of list, or null
    // Which headers a header rule looks at: the names of its $HEADERS_VAR items (array of
    // lower-cased nx_str), every header ("HEADERS"), or else User-Agent only.
    nx_array *header_names;
    uint32_t all_headers;
    uint32_t names; // "NAME": the rule looks at argument names, not values
};

// One rule. Lists hold copies of this record; the copies share `br`.
struct nx_rule {
    int64_t id;
    int64_t severity; // NX_SEVERITY_CRITICAL for ModSecurity "severity:'CRITICAL'", else 0
    nx_str *log_msg;  // message or null
    int64_t ddos_burst_time_slice;
    int64_t ddos_counter_threshold;
    int64_t ddos_block_timeout;
    nx_basic_rule *br;
};

// The location record.
struct nx_loc_conf {
    uint32_t enabled;          // "SecRulesEnabled"
    uint32_t disabled;         // "SecRulesDisabled"
    uint32_t learning;         // "LearningMode"
    uint32_t libinjection_sql; // "LibInjectionSql"
    uint32_t libinjection_xss; // "LibInjectionXss"
    uint32_t pushed;           // already entered in main_cf->locations
    nx_str *denied_url;        // "DeniedUrl" or null
};

// Rule lists by inspection point (arrays of nx_rule; null until the first
// rule is placed) and the location records (array of nx_loc_conf *).
struct nx_main_conf {
    nx_array *header_rules; // ZONE_USER_AGENT
    nx_array *path_rules;   // ZONE_PATH
    nx_array *arg_rules;    // ZONE_ARG_VALUE
    nx_array *file_rules;   // ZONE_FILE_NAME
    nx_array *cookie_rules; // ZONE_COOKIE
    nx_array *ddos_rules;   // ZONE_DDOS
    nx_array *name_rules;   // ZONE_ARG_NAME
    nx_array *locations;
};

// Parse context handed to every directive handler and token parser.
struct nx_conf {
    nx_pool *pool;
};

// Firewall settings ("ml.cfg" and the settings lines of every rule file).
struct nx_gvar {
    uint64_t block_page_len;
    const char *block_page; // sent to a dropped client
    uint64_t www_dir_len;   // length of the whole line that set www_dir
    char *www_dir;
    uint64_t rule_dir_len; // length of the whole line that set rule_dir
    char *rule_dir;
    int64_t err_is_attack; // "ErrIsAttack on"
    int64_t request_header_limit;
    int64_t request_body_limit;
    int64_t request_body_partial; // "SecRequestBodyLimitAction ProcessPartial"
    int64_t request_args_limit;   // default 128
    int64_t action;               // NX_ACTION_DROP or NX_ACTION_ALERT (default)
    int64_t log_to_file;          // "LogToFile"
};

enum : int64_t { NX_ACTION_DROP = 1, NX_ACTION_ALERT = 2 };
// Severity of a first-match ModSecurity rule (only CRITICAL is told apart).
enum : int64_t { NX_SEVERITY_WARNING = 0, NX_SEVERITY_CRITICAL = 1 };

// Defaults are in place from program start; init_pools restores them.
extern nx_gvar gvar;
// Counts the rule sets built (init_pools): state derived from a rule set notices a new one.
extern uint64_t nx_rule_set_generation;
extern nx_pool *cf_pool;
extern nx_conf *cf;
extern nx_main_conf *main_cf;
extern nx_loc_conf *conf;

// The default block page ("200 OK ... QUORVEX is ready").
extern const char nx_default_block_page[];
extern const size_t nx_default_block_page_len;

// ---- naxsi-dialect reader and settings -------------------------------------

// Reads one file of the naxsi dialect; dir null means the executable directory.
void read_naxsi_config_file(const char *dir, const char *file);
// Applies the settings of one line (as read, leading blanks included) to gvar.
void parse_global_var(const char *line);
// Start-up check of the location records, run after every naxsi-dialect file.
void init_naxsi_rules();

using nx_dir_handler = int (*)(nx_conf *cf, const char *line, nx_main_conf *mcf);
using nx_token_parser = int (*)(nx_conf *cf, const char *token, nx_rule *rule);

struct nx_keyword {
    const char *keyword;
    nx_dir_handler handler;
};
struct nx_token {
    const char *prefix;
    nx_token_parser parse;
};
extern const nx_keyword rule_keywords[];
extern const size_t rule_keywords_count;
extern const nx_token rule_parser[];
extern const size_t rule_parser_count;

int ngx_http_dummy_read_main_conf(nx_conf *cf, const char *line, nx_main_conf *mcf);
int ngx_http_naxsi_ud_loc_conf(nx_conf *cf, const char *line, nx_main_conf *mcf);
int ngx_http_naxsi_flags_loc_conf(nx_conf *cf, const char *line, nx_main_conf *mcf);
int ngx_http_naxsi_cr_loc_conf(nx_conf *cf, const char *line, nx_main_conf *mcf);

int nx_parse_id(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_score(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_msg(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_rx(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_str(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_libinj_xss(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_libinj_sql(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_zone(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_negative(nx_conf *cf, const char *token, nx_rule *rule);
int nx_parse_whitelist(nx_conf *cf, const char *token, nx_rule *rule);

// ---- shared building blocks for both rule dialects --------------------------

// Appends a copy of rule to *list, creating the list (room for 2) on first use.
// Returns 0, or -1 when the pool is exhausted.
int nx_rule_list_push(nx_array **list, const nx_rule *rule);
// Compiles text (NUL-terminated) caseless and multi-line into a pool record;
// null when it does not compile or memory is short.
nx_regex *nx_compile_rx(const char *text);
// Copies len bytes of text into a NUL-terminated pool text (lower-cased when
// lower is set); null when memory is short.
nx_str *nx_pool_str(const char *text, size_t len, bool lower);
// Rebuilds gvar's block page as the 302 redirect to url.
int nx_set_denied_url(const char *url, size_t len);

// ---- evaluation -------------------------------------------------------------

// Checks value (NUL-terminated at its length) against the list of an
// inspection point. Returns 0 nothing found, 1 a rule matched, 200 not UTF-8.
int chk_all_rules(const nx_str *value, int zone, http_msg *msg);
// The same for a named value: at ZONE_HEADER only the rules that look at header `name`
// (lower case) are tried.
int chk_all_rules_named(const nx_str *value, int zone, const char *name, size_t name_len,
                        http_msg *msg);
// A form value and, unless null, its '+'-as-blank reading: chk_all_rules_named (no name) on
// each in turn. When the value is clean and the reading is the one the detectors already
// judged inside it, the reading is not judged by them again, and its literal search follows
// from the value's. Returns the value's result, else the reading's. plus_blanked: the caller
// knows plus to be value with each '+' a blank (its decoder wrote both), so that is not
// compared again.
int chk_all_rules_form(const nx_str *value, const nx_str *plus, int zone, http_msg *msg,
                       bool plus_blanked = false);
// Builds what evaluation derives from the rule lists (the one-pass literal tables), so that
// workers inherit it instead of each building it on its first request.
void chk_prepare_rules();
// 1 the pattern matches, 0 it does not, -1 the rule has no pattern record.
int chk_basic_rule(const nx_str *value, const nx_rule *rule);
// The list consulted at an inspection point, or null.
nx_array *nx_zone_rules(int zone);

// ---- rule-set loading -------------------------------------------------------

// Builds the firewall state beside the executable. Returns 0, or -1 (after printing why)
// when the executable path, the rules directory or the learning state is unusable: the
// daemon then ends with status 1.
int init_rules();
// Same, from an explicit executable directory (ending in "/"). Returns 0, or
// -1 when the rules directory cannot be opened (after printing the hint) or the learning
// state cannot be had.
int init_rules_from(const char *exe_dir);
// Fresh gvar defaults, pool, parse context, main_cf and conf; a previous rule
// set is released whole, compiled expressions included. 1 ok, 0 failed.
int init_pools();
// Writes the process id into the firewall's pid file; silent on failure.
void get_pid();
// Pid file path (default "/quorvex/pid/quorvex.pid"); null restores the default.
void nx_set_pid_path(const char *path);
// Executable directory (up to and including its last "/") into buf, the
// executable's file name into name (both of size bytes). Length or -1.
int get_executable_path(char *buf, char *name, size_t size);
// Executable directory and rules directory of the loaded rule set ("" before).
const char *nx_exe_dir();
const char *nx_rules_dir();
// Sets the executable directory (ending in "/") and with it the rules directory.
void nx_set_exe_dir(const char *dir);
