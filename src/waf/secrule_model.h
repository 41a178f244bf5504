// Internal model of the ModSecurity-language engine: compiled rules, targets, operators,
// actions and macros (built once at load time), and the per-transaction state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "waf/pool.h"
#include "waf/regex.h"

struct mod_phrase_index;

namespace secrule {

// Variables a target can name.
enum var_id : uint8_t {
    V_ARGS,
    V_ARGS_GET,
    V_ARGS_POST,
    V_ARGS_NAMES,
    V_ARGS_GET_NAMES,
    V_ARGS_POST_NAMES,
    V_REQUEST_COOKIES,
    V_REQUEST_COOKIES_NAMES,
    V_REQUEST_HEADERS,
    V_REQUEST_HEADERS_NAMES,
    V_FILES,
    V_FILES_NAMES,
    V_MULTIPART_PART_HEADERS,
    V_TX,
    V_IP,
    V_GLOBAL,
    V_MATCHED_VAR,
    V_MATCHED_VAR_NAME,
    V_MATCHED_VARS,
    V_MATCHED_VARS_NAMES,
    // scalars from here on (one value each)
    V_REQUEST_URI,
    V_REQUEST_URI_RAW,
    V_REQUEST_FILENAME,
    V_REQUEST_BASENAME,
    V_REQUEST_LINE,
    V_REQUEST_METHOD,
    V_REQUEST_PROTOCOL,
    V_QUERY_STRING,
    V_REQUEST_BODY,
    V_REQUEST_BODY_LENGTH,
    V_REMOTE_ADDR,
    V_REQBODY_PROCESSOR,
    V_REQBODY_ERROR,
    V_MULTIPART_STRICT_ERROR,
    V_MULTIPART_UNMATCHED_BOUNDARY,
    V_UNIQUE_ID,
    V_DURATION,
    V_ARGS_COMBINED_SIZE,
    V_FILES_COMBINED_SIZE,
    V_FULL_REQUEST_LENGTH,
    V_SCALAR_END,
    V_EMPTY = V_SCALAR_END, // known but never holds a value here (XML, GEO, ...)
    V_RESPONSE,             // response side: a rule naming it is not run
};
constexpr int SCALAR_FIRST = V_REQUEST_URI;
constexpr int SCALAR_COUNT = V_SCALAR_END - V_REQUEST_URI;

// Item collections filled from the request (in this order of fill).
enum coll_id : uint8_t { C_ARGS_GET, C_ARGS_POST, C_COOKIES, C_HEADERS, C_FILES, C_MPH, C_COUNT };

// One piece of a macro text: a literal, or a variable read at run time.
struct macro_part {
    bool literal;
    std::string text; // the literal
    uint8_t var;      // var_id (V_TX / V_IP / V_GLOBAL use slot), or 0xff for rule.id
    int slot;         // transaction-variable slot, or -1
};
struct macro {
    bool dynamic = false; // holds a variable
    // Read as a number: the constant's value, or the one transaction variable the text is
    // (-1 when it is some other text), so that scores add without expanding text.
    int num_slot = -1;
    long long num = 0;
    std::string text; // the whole text when not dynamic
    std::vector<macro_part> parts;
};

struct target {
    uint8_t var = V_EMPTY;
    bool count = false;   // "&VAR": the number of values
    bool exclude = false; // "!VAR:x": values named x are left out
    uint8_t sel_kind = 0; // 0 none, 1 exact name, 2 expression
    std::string sel;      // name (lower-cased) or expression text
    nx_regex *sel_rx = nullptr;
    int slot = -1; // TX/IP/GLOBAL exact name: its slot
    // TX/IP/GLOBAL without an exact name: the slots it can yield, in slot order (the names
    // are known at load time, so a /regex/ selector is run on them once).
    std::vector<int> slot_list;
    // A /regex/ selector that is a plain word ("__utm") or a word at the start ("^header_"):
    // compared as text (lower case), as the case-blind expression would match.
    uint8_t sel_plain = 0; // 0 no, 1 anywhere in the name, 2 at its start
    std::string sel_word;
};

enum op_kind : uint8_t {
    OP_RX,
    OP_PM,
    OP_STREQ,
    OP_CONTAINS,
    OP_CONTAINS_WORD,
    OP_BEGINS,
    OP_ENDS,
    OP_WITHIN,
    OP_EQ,
    OP_GE,
    OP_GT,
    OP_LE,
    OP_LT,
    OP_BYTE_RANGE,
    OP_URL_ENCODING,
    OP_UTF8_ENCODING,
    OP_IPMATCH,
    OP_SQLI,
    OP_XSS,
    OP_UNCONDITIONAL,
    OP_NOMATCH,
    OP_UNSUPPORTED, // never matches (operators that need outside services or files)
};

struct ip_net {
    uint8_t family; // 4 or 6
    uint8_t addr[16];
    int prefix;
};

struct op {
    uint8_t kind = OP_UNCONDITIONAL;
    bool neg = false;
    bool any = false; // "@rx ^.*$": matches every value whole
    nx_regex *rx = nullptr;
    mod_phrase_index *pm = nullptr;
    macro arg;                        // the parameter (numbers and strings may hold macros)
    uint64_t bytes[4] = {0, 0, 0, 0}; // @validateByteRange: allowed bytes
    std::vector<ip_net> nets;
    std::string name; // operator name as written (messages)
};

enum setvar_op : uint8_t { SV_SET, SV_ADD, SV_SUB, SV_UNSET };
// What a run of the rule reads first (kind, slot, the value's number or short text) is in
// its first cache line.
struct alignas(64) setvar {
    uint8_t kind = SV_SET;
    bool score = false; // adds to an anomaly score
    int slot = -1;      // fixed name, or -1 when the name holds a macro
    macro value;
    macro name; // the name (collection prefix included), when dynamic
};

enum ctl_kind : uint8_t {
    CTL_REMOVE_ID,
    CTL_REMOVE_TAG,
    CTL_REMOVE_TARGET_ID,
    CTL_REMOVE_TARGET_TAG,
    CTL_ENGINE_OFF,
    CTL_IGNORED
};
struct ctl {
    uint8_t kind = CTL_IGNORED;
    int64_t lo = 0, hi = 0;
    std::string tag;
    target tgt;
};

enum disruptive : uint8_t { DA_NONE, DA_PASS, DA_BLOCK, DA_DENY, DA_DROP, DA_REDIRECT, DA_ALLOW };

// The fields every visit of a rule reads come first, so that most visits touch two cache
// lines of the record (the rule set has hundreds of rules; most requests pass most of
// them over after a glance).
struct alignas(64) rule {
    // The first cache line: what the phase loop and the tests over whole collections read,
    // so that a rule they pass over costs one line.
    const target *tbegin = nullptr; // its targets, in the rule set's one packed array
    const target *tend = nullptr;
    int chain_id = 0;  // transformation chain
    int lit_base = -1; // first slot of its expression's literal groups, or -1
    uint32_t lit_groups = 0;
    uint16_t reads = 0; // collections (1 << coll_id) its values come from
    // What its targets read, for the test over whole collections (which then need not
    // touch the target records).
    uint16_t pre_unions = 0; // collections: bit 2 * coll_id, + 1 for their names
    uint8_t pre_n = 0;
    uint8_t pre_var[8] = {}; // scalars
    bool removed = false;
    // Its targets are request collections and scalars only, its operator has required
    // literals or phrases: a request whose values together lack them passes it untouched.
    bool pretest = false;
    bool has_needs = false; // its expression needs a length or bytes of every value it matches
    // One transaction variable against a constant number, no transformation (the rule set's
    // paranoia-level gates): judged without the general value walk.
    bool tx_number = false;
    bool phrases = false; // its operator is @pm (or @pmFromFile)
    bool starter = true;  // first link of its chain
    bool capture = false;
    bool multi_match = false;
    bool collect_all = false; // every matching value is recorded, not only the first
    // Nothing reads what it matched (no actions, no chain, no verdict): a match only steers
    // the program (skipAfter, skip), so none is recorded.
    bool match_unread = false;
    bool skips_after = false; // has a skipAfter marker
    uint8_t disrupt = DA_NONE;
    // What its expression needs of every value it matches: a least length, a first and a
    // last byte (-1: any), and whether a byte set (read elsewhere) narrows it further.
    bool need_bitmap = false;
    bool compares_arg = false; // its operator compares values with its parameter
    uint32_t need_len = 0;
    int16_t need_first = -1, need_last = -1;
    // Read when values are looked at, or when it matches.
    int next = -1; // next link of a chain (index in rules)
    int skip_n = 0;
    int64_t id = 0;
    uint64_t excl_vars = 0; // (1 << var_id) of the variables its "!" targets leave values out of
    bool needs_all_matches = false; // a later link reads MATCHED_VARS
    bool has_exclusions = false;
    bool reads_other = true; // also reads counts, scalars or variables of the transaction
    bool wants_chain = false;
    bool response = false; // phase 3 to 5, or names a response variable
    bool log = true;
    bool number_count = false; // of the variable's count
    int number_slot = -1;
    int phase = 2;
    int64_t number = 0; // the constant of tx_number
    op oper;
    std::vector<setvar> setvars;
    // Read when the rule matches, or at load time.
    std::vector<ctl> ctls;
    std::string skip_after;
    macro msg;
    int severity = -1;
    std::vector<std::string> tags;
    std::string where; // file:line
    std::vector<target> targets;
    std::vector<uint8_t> transforms;
};

// A phase's program: rules (index >= 0) and markers (-1 - marker index) in file order.
struct phase_list {
    std::vector<int> entries;
};

// One entry of a phase's program, side by side in program order with what the evaluation
// loop reads of it: most entries are passed over, or judged here, without touching the rule
// record (the rule set's paranoia-level and exclusion gates compare one transaction
// variable with a number and steer the program).
struct alignas(32) program_step {
    int64_t number = 0; // the constant of a step judged here
    // What it reads (a rule's reads, or ~0 for "always look"; 0 for a marker or a removed
    // rule).
    uint32_t gate = 0;
    int32_t entry = 0; // the rule's index, or -1 - marker index
    int32_t jump = -1; // where skipAfter continues (-1: past the end)
    int16_t skip_n = 0;
    uint8_t op = 0;
    // Judged here: the number of its targets, each a transaction variable (or its count)
    // compared with the constant, with no transformation (0: the rule record is read). A
    // miss ends the step; a match too when the step is whole.
    uint8_t quick = 0;
    int16_t slot[2] = {-1, -1};
    uint8_t count = 0; // bit i: target i is the variable's count
    bool neg = false;
    bool skips_after = false;
    // A match: 0 left to the general path (a chain, actions, a verdict follow), 1 handled
    // here (nothing reads it), 2 handled here by its setvars putting constants in fixed
    // variables.
    uint8_t on_match = 0;
};

struct default_action {
    uint8_t disrupt = DA_PASS;
    bool log = true;
    std::vector<uint8_t> transforms;
};

struct rule_set {
    std::vector<rule> rules;
    std::vector<std::string> markers;
    phase_list phases[3]; // 1 and 2 used
    // The phases' programs as the evaluation loop reads them (one step per entry).
    std::vector<program_step> steps[3];
    default_action defaults[6];
    std::unordered_map<std::string, int> slots; // "tx.name" (lower case) -> slot
    std::vector<std::string> slot_names;
    std::vector<std::vector<uint8_t>> chains;               // distinct transformation chains
    std::unordered_map<std::string, std::vector<int>> tags; // tag -> starters
    nx_pool *pool = nullptr;
    std::vector<nx_regex *> compiled; // every expression compiled, released with the rule set
    std::unordered_map<std::string, nx_regex *> selectors; // one compiled /regex/ selector per text
    std::vector<target> packed_targets; // every rule's targets in rule order (read at run time)
    size_t response_rules = 0;
    size_t unsupported_ops = 0;
    size_t refused = 0;
    int pending_chain = -1;      // last link of a chain still waiting for its next rule
    bool skipping_chain = false; // links of a refused chain follow
    int capture_slot[10];        // tx.0 .. tx.9
    int anomaly_slot = -1;       // tx.anomaly_score
    size_t starters = 0;
    bool loaded = false;
};

rule_set &rules();
int slot_of(const std::string &name_lower);

// Reader helpers shared with the evaluator.
bool parse_macro(const std::string &text, macro *out);

} // namespace secrule
