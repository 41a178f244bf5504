// Reader of ModSecurity-style rule files (".conf" files of the rules directory, e.g. the
// OWASP Core Rule Set). Only a subset is understood: "SecRule" with a few variables and
// operators, the actions id, msg and severity, and this firewall's three DDOS actions.
// Everything else is skipped silently; the firewall settings lines of "ml.cfg" are
// accepted here too. Accepted rules are listed on standard output and placed into the
// rule lists of main_cf.
#pragma once

#include <cstddef>
#include <cstdint>

#include "waf/rules.h"

constexpr size_t MOD_LINE_MAX = 2047;  // bytes read per line
constexpr size_t MOD_RULE_MAX = 4095;  // characters of a collected SecRule text
constexpr size_t MOD_PATH_MAX = 269;   // characters of a rule or phrase file path
constexpr size_t MOD_PHRASE_MAX = 126; // bytes read per phrase-file line
constexpr size_t MOD_ID_MAX = 10;      // digits of an id
constexpr size_t MOD_MSG_MAX = 510;    // characters of a message

// Reads one rule file; dir null means the executable directory. Phrase files named by
// the rules are looked up in dir too (the rules directory when called at start-up).
void read_modsecurity_config_file(const char *dir, const char *file);

// Splits one collected SecRule text (modified in place) into variables, operator and
// actions and hands them to add_rules. Returns 0 when a rule was added, else -1.
int parse_modsecurity_rule(char *text);

// Builds one rule and places it into mcf's lists. 0 added, -1 dropped.
int add_rules(nx_conf *cf, const char *vars, const char *op, const char *actions,
              nx_main_conf *mcf);
// Runs mod_p3, mod_p1 and mod_p2 on rule (whose pattern record must be set).
int add_one_mod_rule(nx_conf *cf, const char *vars, const char *op, const char *actions,
                     nx_rule *rule);
// Variables: zones of the rule. 0, or -1 when no known variable (or an empty selector).
int mod_p1(nx_conf *cf, const char *vars, nx_rule *rule);
// Operator: the pattern. 0, or -1 for an unknown operator or a failed handler.
int mod_p2(nx_conf *cf, const char *op, nx_rule *rule);
// Actions: id, message, severity and the DDOS numbers. 0, or -1 without id or message.
int mod_p3(nx_conf *cf, const char *actions, nx_rule *rule);
// The three DDOS numbers; each is read only when the one before it was present.
int cc_ddos_parse(const char *actions, nx_rule *rule);

// Operator handlers; op is the operator text from its "@".
using mod_op_handler = int (*)(nx_conf *cf, const char *op, nx_rule *rule);
struct mod_operator {
    const char *prefix;
    mod_op_handler handler;
};
extern const mod_operator mod_parser[];
extern const size_t mod_parser_count;

int mod_str(nx_conf *cf, const char *op, nx_rule *rule);
int mod_str_from_file(nx_conf *cf, const char *op, nx_rule *rule);
int mod_streq(nx_conf *cf, const char *op, nx_rule *rule);
int mod_rx(nx_conf *cf, const char *op, nx_rule *rule);
int mod_str_beginwith(nx_conf *cf, const char *op, nx_rule *rule);
int mod_str_endwith(nx_conf *cf, const char *op, nx_rule *rule);

// Variable table entry: name (compared over its full length, case-sensitive) and zones.
struct mod_variable {
    const char *name;
    uint32_t zones;
};
extern const mod_variable mod_variables[];
extern const size_t mod_variables_count;

// Files that use setvar or transaction variables go to the anomaly-scoring engine
// (waf/secrule.h) unless this is turned off (0): tools and tests that read such files with
// the first-match reader.
void mod_set_engine_dispatch(int on);

// Number of rules accepted by this reader since start (start-up listing count).
uint64_t mod_rules_accepted();
