// naxsi-dialect reader: "ml.cfg" and the ".rule" files. Each line may be a
// firewall setting (gvar), a "MainRule" or a location directive. Everything
// is read leniently: bad lines and bad tokens are skipped without a message.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "waf/pool.h"
#include "waf/rules.h"
#include "waf/regex.h"
#include "waf/normalise.h"

namespace {

constexpr size_t NX_PATH_MAX = 270;
constexpr size_t NX_LINE_MAX = 512; // fgets reads at most 511 bytes

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p) {
    // The terminating NUL is not a blank, so the loop ends inside the string even when the line
    // holds nothing but blanks.
    while (is_blank(*p))
        p++;
    return p;
}

// Prefix test: only strlen(key) characters are compared, so whatever follows the keyword is left
// for the caller to read or ignore.
bool starts_with_nocase(const char *line, const char *key) {
    return strncasecmp(line, key, strlen(key)) == 0;
}

bool starts_with(const char *line, const char *key) {
    return strncmp(line, key, strlen(key)) == 0;
}

// Decimal value of the line from offset on; 0 when the line is shorter.
int64_t value_at(const char *line, size_t offset) {
    // An offset at or past the end is never read. "SecRequestBodyLimit " has length 20 and its
    // value offset is 20, so the result is 0 and the limit is set to 0 instead of being kept.
    return strlen(line) > offset ? nx_atoi(line + offset) : 0;
}

// Copy of the line from offset on into the pool; len gets the whole line's length.
void dir_setting(const char *line, size_t offset, char **out, uint64_t *len) {
    size_t n = strlen(line);
    const char *from = n > offset ? line + offset : line + n;
    // The setting points into the pool because the line buffer is reused for the next line. When
    // the copy fails, the previous directory stays in force.
    nx_str *s = nx_pool_str(from, strlen(from), false);
    if (!s) return;
    *out = reinterpret_cast<char *>(s->data);
    *len = n;
}

// Enters the current location into the list that init_naxsi_rules walks. Several directives may
// describe the same location, so the pushed mark keeps it from being listed twice. The mark is set
// only after a successful push, so a failed one is tried again at the next directive.
void register_location(nx_main_conf *mcf) {
    if (!conf || conf->pushed || !mcf || !mcf->locations) return;
    auto **slot = static_cast<nx_loc_conf **>(ngx_array_push(mcf->locations));
    if (!slot) return;
    *slot = conf;
    conf->pushed = 1;
}

// Places a naxsi rule by its zones.
int place_naxsi_rule(nx_main_conf *mcf, const nx_rule *rule) {
    const uint32_t z = rule->br->zones;
    int rc = 0;
    // A name rule goes to name_rules or to no list at all: the return below keeps it out of the
    // lists that check values, whatever other zones it has.
    if (rule->br->names) {
        // "NAME" makes the rule look at argument names instead of values.
        if (z & (NX_MZ_ARGS | NX_MZ_ARGS_VAR | NX_MZ_BODY | NX_MZ_BODY_VAR))
            rc |= nx_rule_list_push(&mcf->name_rules, rule);
        return rc ? -1 : 0;
    }
    // The decoded path is checked at the path's point, so URL rules join that list.
    if ((z & NX_MZ_URL) && !(z & (NX_MZ_ARGS | NX_MZ_ARGS_VAR)))
        rc |= nx_rule_list_push(&mcf->path_rules, rule);
    // The zone tests from here on are independent, so one rule can enter several lists.
    // "mz:HEADERS|ARGS" is pushed to header_rules, path_rules and arg_rules. The URL test above
    // leaves out rules with an argument zone because the next line pushes those to path_rules, and
    // they would otherwise be there twice.
    if (z & (NX_MZ_HEADERS | NX_MZ_HEADERS_VAR)) rc |= nx_rule_list_push(&mcf->header_rules, rule);
    if (z & (NX_MZ_ARGS | NX_MZ_ARGS_VAR)) rc |= nx_rule_list_push(&mcf->path_rules, rule);
    // Only the plain ARGS zone reaches arg_rules; a rule that has just $ARGS_VAR goes to
    // path_rules alone.
    if (z & NX_MZ_ARGS) rc |= nx_rule_list_push(&mcf->arg_rules, rule);
    return rc ? -1 : 0;
}

struct zone_item {
    const char *text;
    uint32_t zones;
    bool named; // a name or expression follows, up to "|" or the end
    bool regex; // "_X" item: names of the rule are expressions from here on
};

// Searched from the top by prefix, first hit wins. No text here is a prefix of another (the "_X"
// forms differ before the colon), and a new entry must keep that or stand before the shorter one.
// Entries with zones 0 add no zone: NAME only sets a flag, and the text after "$URL:" is stepped
// over.
const zone_item zone_items[] = {
    {"RAW_BODY", NX_MZ_RAW_BODY, false, false},
    {"BODY", NX_MZ_BODY, false, false},
    {"HEADERS", NX_MZ_HEADERS, false, false},
    {"DDOS", NX_MZ_DDOS, false, false},
    {"URL", NX_MZ_URL, false, false},
    {"ARGS", NX_MZ_ARGS, false, false},
    {"NAME", 0, false, false},
    {"FILE_EXT", NX_MZ_FILE | NX_MZ_BODY, false, false},
    {"$ARGS_VAR:", NX_MZ_ARGS_VAR, true, false},
    {"$BODY_VAR:", NX_MZ_BODY_VAR, true, false},
    {"$HEADERS_VAR:", NX_MZ_HEADERS_VAR, true, false},
    {"$URL:", 0, true, false},
    {"$ARGS_VAR_X:", NX_MZ_ARGS_VAR, true, true},
    {"$BODY_VAR_X:", NX_MZ_BODY_VAR, true, true},
    {"$HEADERS_VAR_X:", NX_MZ_HEADERS_VAR, true, true},
    {"$URL_X:", 0, true, true},
};

} // namespace

// ---- settings ---------------------------------------------------------------

// The expression bounds, as ModSecurity names them; a value that is not a positive number
// keeps the current bound.
static void set_regex_limits(const char *line) {
    static const char depth_key[] = "SecPcreMatchLimitRecursion";
    static const char match_key[] = "SecPcreMatchLimit";
    // The shorter key is a prefix of the longer one, so the longer is tested first; otherwise a
    // recursion line would change the match limit.
    bool depth = starts_with_nocase(line, depth_key);
    if (!depth && !starts_with_nocase(line, match_key)) return;
    // sizeof counts the terminating NUL, which stands in for the one separator character.
    // "SecPcreMatchLimit" has 17 letters and sizeof 18, so in "SecPcreMatchLimit 1000" the number
    // is read from index 18.
    int64_t v = value_at(line, depth ? sizeof depth_key : sizeof match_key);
    // The upper bound protects the casts below: 4294967296 would become 0 as uint32_t. The setter
    // takes both bounds at once, so the one not named by the line is read back and passed
    // unchanged.
    if (v <= 0 || v > 0xffffffffLL) return;
    if (depth)
        nx_regex_set_limits(nx_regex_match_limit(), uint32_t(v));
    else
        nx_regex_set_limits(uint32_t(v), nx_regex_depth_limit());
}

// Applies one line to gvar. The tests run from the first character, so an indented setting is not
// recognised. Those using strcasecmp need the whole line to match, and a trailing blank or remark
// makes them fail; the prefix tests accept any text after the keyword. When several lines set the
// same field, the last one wins.
void parse_global_var(const char *line) {
    if (!line) return;
    if (starts_with_nocase(line, "LogToFile")) gvar.log_to_file = 1;
    if (starts_with_nocase(line, "ruleEngine detectiononly")) gvar.action = NX_ACTION_ALERT;
    if (strcasecmp(line, "ruleEngine drop") == 0) gvar.action = NX_ACTION_DROP;
    if (strcasecmp(line, "ruleAction alert") == 0) gvar.action = NX_ACTION_ALERT;
    if (strcasecmp(line, "ruleAction drop") == 0) gvar.action = NX_ACTION_DROP;
    if (strcasecmp(line, "ErrIsAttack on") == 0) gvar.err_is_attack = 1;
    // One separator character between each keyword and its value.
    if (starts_with_nocase(line, "SecRequestBodyLimitAction")) {
        // What a body over the limit gets: refused (Reject, the default) or inspected up to
        // the limit and passed with a warning (ProcessPartial).
        const char *v = line + 25;
        while (*v == ' ' || *v == '\t' || *v == '=')
            v++;
        // Any other value, including none, selects refusal.
        gvar.request_body_partial = strncasecmp(v, "ProcessPartial", 14) == 0 ? 1 : 0;
    } else if (starts_with_nocase(line, "SecRequestBodyLimit")) {
        gvar.request_body_limit = value_at(line, 20);
    }
    if (starts_with_nocase(line, "SecRequestHeaderLimit"))
        gvar.request_header_limit = value_at(line, 22);
    if (starts_with_nocase(line, "SecRequestArgsLimit"))
        gvar.request_args_limit = value_at(line, 20);
    set_regex_limits(line);
    if (starts_with_nocase(line, "rule_dir"))
        dir_setting(line, 9, &gvar.rule_dir, &gvar.rule_dir_len);
    if (starts_with_nocase(line, "www_dir")) dir_setting(line, 8, &gvar.www_dir, &gvar.www_dir_len);
}

// ---- token parsers ----------------------------------------------------------

int nx_parse_id(nx_conf *, const char *token, nx_rule *rule) {
    // The offset is the length of the "id:" prefix in rule_parser. The other parsers that read a
    // value skip their prefix the same way, so a changed prefix needs a changed offset.
    rule->id = nx_atoi(token + 3);
    return 0;
}

int nx_parse_score(nx_conf *, const char *, nx_rule *) {
    return 0;
}

int nx_parse_msg(nx_conf *, const char *token, nx_rule *rule) {
    const char *m = token + 4;
    nx_str *s = nx_pool_str(m, strlen(m), false);
    if (!s) return -1;
    rule->log_msg = s;
    return 0;
}

int nx_parse_rx(nx_conf *, const char *token, nx_rule *rule) {
    if (!rule->br) return -1;
    rule->br->match_type = MATCH_RX;
    // On failure the rule is not dropped, because the caller ignores the result. MATCH_BAD marks
    // it so that it is not left as MATCH_RX with a null expression.
    rule->br->rx = nx_compile_rx(token + 3);
    if (!rule->br->rx) {
        rule->br->match_type = MATCH_BAD;
        return -1;
    }
    return 0;
}

int nx_parse_str(nx_conf *, const char *token, nx_rule *rule) {
    if (!rule->br) return -1;
    const char *t = token + 4;
    nx_str *s = nx_pool_str(t, strlen(t), true);
    if (!s) return -1;
    // Set only once the text is stored, so a failed copy leaves the earlier match type. Of several
    // match tokens in a rule, the last successful one decides the type.
    rule->br->match_type = MATCH_STR;
    rule->br->str = s;
    return 0;
}

int nx_parse_libinj_xss(nx_conf *, const char *, nx_rule *rule) {
    if (!rule->br) return -1;
    rule->br->match_type = MATCH_XSS;
    return 0;
}

int nx_parse_libinj_sql(nx_conf *, const char *, nx_rule *rule) {
    if (!rule->br) return -1;
    rule->br->match_type = MATCH_SQLI;
    return 0;
}

int nx_parse_negative(nx_conf *, const char *, nx_rule *rule) {
    if (!rule->br) return -1;
    // Only a flag, separate from match_type, so it may stand before or after the token that sets
    // the pattern.
    rule->br->negative = 1;
    return 0;
}

int nx_parse_whitelist(nx_conf *, const char *, nx_rule *) {
    return 0;
}

// Reads the items of "mz:" from left to right, adding each to the rule at once. An unknown item
// ends the reading with -1, but what was already added stays, and the caller goes on with it:
// "mz:ARGS|FOO|URL" leaves the rule with ARGS alone.
int nx_parse_zone(nx_conf *, const char *token, nx_rule *rule) {
    nx_basic_rule *br = rule->br;
    if (!br) return -1;
    const char *p = token + 3;
    while (*p) {
        if (*p == '|') p++;
        const zone_item *hit = nullptr;
        for (const zone_item &it : zone_items) {
            if (starts_with(p, it.text)) {
                hit = &it;
                break;
            }
        }
        if (!hit) return -1;
        br->zones |= hit->zones;
        if (strcmp(hit->text, "NAME") == 0) br->names = 1;
        if (strcmp(hit->text, "HEADERS") == 0) br->all_headers = 1;
        p += strlen(hit->text);
        if (!hit->named) continue;
        if (hit->regex) br->rx_mz = 1;
        // A name runs to the next "|", so an expression given here cannot contain that character.
        // In "$HEADERS_VAR:Cookie|ARGS" n is 6, and p ends on the "|", which the next round skips.
        // An empty name ends the reading.
        const char *end = strchr(p, '|');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 0) return -1;
        if (hit->zones == NX_MZ_HEADERS_VAR) {
            // A header rule looks at the headers it names; names given as expressions are
            // not matched against header names, so such a rule looks at every header.
            if (br->rx_mz) {
                // rx_mz stays set for the rest of the rule, so a plain "$HEADERS_VAR:" after any
                // "_X" item also ends up here.
                br->all_headers = 1;
            } else {
                nx_str *name = nx_pool_str(p, n, true);
                // The name list is created with the first name, so a rule without plain header
                // names keeps a null list. The 2 is just the starting capacity, as ngx_array_push
                // grows the array.
                if (!br->header_names)
                    br->header_names = ngx_array_create(cf_pool, 2, sizeof(nx_str));
                auto *slot = br->header_names
                                 ? static_cast<nx_str *>(ngx_array_push(br->header_names))
                                 : nullptr;
                if (!name || !slot) return -1;
                *slot = *name;
            }
        }
        if (br->rx_mz) {
            // Names only have to compile; they do not narrow the rule.
            char name[NX_LINE_MAX];
            if (n >= sizeof(name)) return -1;
            // The name ends at "|" rather than at a NUL, and the compiler takes a terminated
            // string, hence the copy.
            memcpy(name, p, n);
            name[n] = '\0';
            nx_regex *rx = nx_compile_rx(name);
            if (!rx) return -1;
            nx_regex_free(rx->regex); // only checked, never run
            // Cleared so that nothing can reach the freed expression through rx.
            rx->regex = nullptr;
        }
        p += n;
    }
    return 0;
}

// Prefixes are case-sensitive. No two can match the same token ("s:" and "str:" differ in the
// second character), so the caller can try all of them without stopping at a hit.
const nx_token rule_parser[] = {
    {"id:", nx_parse_id},
    {"s:", nx_parse_score},
    {"msg:", nx_parse_msg},
    {"rx:", nx_parse_rx},
    {"str:", nx_parse_str},
    {"d:libinj_xss", nx_parse_libinj_xss},
    {"d:libinj_sql", nx_parse_libinj_sql},
    {"mz:", nx_parse_zone},
    {"negative", nx_parse_negative},
    {"wl:", nx_parse_whitelist},
};
const size_t rule_parser_count = sizeof(rule_parser) / sizeof(rule_parser[0]);

// ---- directive handlers -----------------------------------------------------

int ngx_http_dummy_read_main_conf(nx_conf *c, const char *line, nx_main_conf *mcf) {
    if (!c || !line || !mcf) return -1;
    // Zeroed memory is relied on: flags, zones and pointers that no token sets must read as 0 or
    // null. Both records belong to the pool, so the error returns have nothing to free.
    auto *rule = static_cast<nx_rule *>(ngx_pcalloc(c->pool, sizeof(nx_rule)));
    if (!rule) return -1;
    rule->br = static_cast<nx_basic_rule *>(ngx_pcalloc(c->pool, sizeof(nx_basic_rule)));
    if (!rule->br) return -1;

    // Tokens are the pieces between double quotes, ended in place in a copy.
    char buf[NX_LINE_MAX];
    size_t n = strlen(line);
    if (n >= sizeof(buf)) n = sizeof(buf) - 1;
    memcpy(buf, line, n);
    buf[n] = '\0';

    // Text outside the quotes passes through the same loop. In MainRule "id:5" "mz:ARGS" the
    // pieces are the keyword, id:5, a blank and mz:ARGS. The keyword matches no prefix, and the
    // blank is skipped down to an empty string and fails the length test.
    int seen = 0;
    char *piece = buf;
    for (;;) {
        char *quote = strchr(piece, '"');
        if (quote) *quote = '\0';
        const char *tok = skip_blanks(piece);
        if (strlen(tok) > 3) {
            seen++;
            // Results of the token parsers are ignored, so a bad token costs only itself and the
            // rule is still placed with what the others set.
            for (size_t i = 0; i < rule_parser_count; i++)
                if (starts_with(tok, rule_parser[i].prefix)) rule_parser[i].parse(c, tok, rule);
        }
        if (!quote) break;
        piece = quote + 1;
    }
    if (!seen) return -1;
    return place_naxsi_rule(mcf, rule);
}

int ngx_http_naxsi_ud_loc_conf(nx_conf *, const char *line, nx_main_conf *mcf) {
    // Done before the line is checked, so the location is listed even when the directive turns out
    // to be unusable.
    register_location(mcf);
    if (!conf || !starts_with(line, "DeniedUrl")) return -1;
    const char *open = strchr(line, '"');
    if (!open) return -1;
    const char *close = strchr(open + 1, '"');
    if (!close) return -1;
    // Length between the quotes, both excluded: 9 for "/50x.html". Anything after the closing
    // quote is ignored.
    size_t n = static_cast<size_t>(close - open - 1);
    nx_str *url = nx_pool_str(open + 1, n, false);
    if (!url) return -1;
    // Comes before the assignment to conf, so a refused URL leaves the location with the one it
    // had.
    if (nx_set_denied_url(reinterpret_cast<const char *>(url->data), url->len) != 0) return -1;
    conf->denied_url = url;
    return 0;
}

int ngx_http_naxsi_flags_loc_conf(nx_conf *, const char *line, nx_main_conf *mcf) {
    register_location(mcf);
    if (!conf) return -1;
    struct flag {
        const char *keyword;
        uint32_t nx_loc_conf::*field;
    };
    // Maps each keyword to the member it switches on. A new flag needs an entry here and one in
    // rule_keywords, which is what routes the line to this handler.
    static const flag flags[] = {
        {"SecRulesEnabled", &nx_loc_conf::enabled},
        {"SecRulesDisabled", &nx_loc_conf::disabled},
        {"LearningMode", &nx_loc_conf::learning},
        {"LibInjectionSql", &nx_loc_conf::libinjection_sql},
        {"LibInjectionXss", &nx_loc_conf::libinjection_xss},
    };
    for (const flag &f : flags) {
        if (starts_with(line, f.keyword)) {
            // The keyword alone sets the flag; the rest of the line is not read, and nothing here
            // sets a flag back to 0.
            conf->*f.field = 1;
            return 0;
        }
    }
    return -1;
}

int ngx_http_naxsi_cr_loc_conf(nx_conf *, const char *, nx_main_conf *mcf) {
    register_location(mcf);
    return 0;
}

// Keywords are matched at the start of the line after blanks, without regard to case. The handlers
// for DeniedUrl and the flags compare again with case, so a different spelling only registers the
// location.
const nx_keyword rule_keywords[] = {
    {"MainRule", ngx_http_dummy_read_main_conf},
    {"DeniedUrl", ngx_http_naxsi_ud_loc_conf},
    {"SecRulesEnabled", ngx_http_naxsi_flags_loc_conf},
    {"SecRulesDisabled", ngx_http_naxsi_flags_loc_conf},
    {"LearningMode", ngx_http_naxsi_flags_loc_conf},
    {"LibInjectionSql", ngx_http_naxsi_flags_loc_conf},
    {"LibInjectionXss", ngx_http_naxsi_flags_loc_conf},
    {"CheckRule", ngx_http_naxsi_cr_loc_conf},
    {"BasicRule", ngx_http_naxsi_cr_loc_conf},
};
const size_t rule_keywords_count = sizeof(rule_keywords) / sizeof(rule_keywords[0]);

// ---- the reader -------------------------------------------------------------

void init_naxsi_rules() {
    if (!main_cf || !main_cf->locations) return;
    auto **locs = static_cast<nx_loc_conf **>(main_cf->locations->elts);
    for (size_t i = 0; i < main_cf->locations->nelts; i++) {
        const nx_loc_conf *loc = locs[i];
        if (loc && loc->enabled && (!loc->denied_url || loc->denied_url->len == 0)) {
            printf("ngx_conf_log_error");
            return;
        }
    }
}

void read_naxsi_config_file(const char *dir, const char *file) {
    if (!file) return;
    // The pools are set up on first use, so whichever file is read first creates main_cf and later
    // files add to it.
    if (!main_cf && !init_pools()) return;
    char path[NX_PATH_MAX + 1];
    // dir and file are joined without a separator, so dir has to end with one. A path over 270
    // characters is cut, and the open then normally fails, which skips the file.
    snprintf(path, sizeof(path), "%s%s", dir ? dir : nx_exe_dir(), file);
    FILE *fp = fopen(path, "r");
    if (!fp) return;

    char line[NX_LINE_MAX];
    // A line over 511 bytes arrives in pieces, and each piece is treated as a line of its own.
    while (fgets(line, sizeof(line), fp)) {
        if (char *lf = strrchr(line, '\n')) *lf = '\0';
        // Files with CR LF line ends need this: a CR left at the end would make whole-line
        // settings such as "ruleAction drop" fail to match.
        if (char *cr = strrchr(line, '\r')) *cr = '\0';
        const char *p = skip_blanks(line);
        if (*p == '\0' || *p == '#') continue;
        // Settings get the line with its leading blanks, directives get p without them. Each line
        // goes to both.
        parse_global_var(line);
        for (size_t i = 0; i < rule_keywords_count; i++)
            if (starts_with_nocase(p, rule_keywords[i].keyword))
                rule_keywords[i].handler(cf, p, main_cf);
    }
    fclose(fp);
    init_naxsi_rules();
}
