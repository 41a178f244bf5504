#include "waf/modsecurity.h"
#include "waf/secrule.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "waf/pool.h"
#include "waf/phrase_index.h"

const mod_variable mod_variables[] = {
    {"REQUEST_COOKIES_NAMES", NX_MZ_COOKIES},
    {"REQUEST_COOKIES", NX_MZ_COOKIES},
    {"REQUEST_FILENAME", NX_MZ_URL},
    {"REQUEST_BODY", NX_MZ_BODY},
    {"REQUEST_HEADERS_NAMES", NX_MZ_HEADERS},
    {"REQUEST_HEADERS:User-Agent", NX_MZ_HEADERS},
    {"ARGS_NAMES", NX_MZ_ARGS},
    {"ARGS", NX_MZ_ARGS},
    {"FILES_NAMES", NX_MZ_FILE},
    {"FILE_EXT", NX_MZ_FILE},
    {"FILES", NX_MZ_FILE},
    {"DDOS", NX_MZ_DDOS},
};
const size_t mod_variables_count = sizeof mod_variables / sizeof mod_variables[0];

const mod_operator mod_parser[] = {
    {"@pm ", mod_str},
    {"@pmf ", mod_str_from_file},
    {"@pmFromFile ", mod_str_from_file},
    {"@streq ", mod_streq},
    {"@rx ", mod_rx},
    {"@beginsWith ", mod_str_beginwith},
    {"@endsWith ", mod_str_endwith},
    {"@detectXSS", nx_parse_libinj_xss},
    {"@detectSQLi", nx_parse_libinj_sql},
};
const size_t mod_parser_count = sizeof mod_parser / sizeof mod_parser[0];

namespace {

uint64_t accepted_rules = 0;
// Directory of the rule file being read: phrase files are looked up beside it.
std::string phrase_dir;

bool is_blank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

const char *skip_blanks(const char *s) {
    while (*s && is_blank(*s))
        ++s;
    return s;
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Cuts a line at its last line feed and then at its last carriage return.
void cut_line_end(char *line) {
    if (char *lf = strrchr(line, '\n')) *lf = '\0';
    if (char *cr = strrchr(line, '\r')) *cr = '\0';
}

// atoi-like (leading blanks, optional sign, digits up to the first non-digit, 0 when
// there are none), but saturating at the 32-bit range instead of wrapping: the numbers end
// up in 32-bit fields, where a wrapped value would turn a long slice into a negative one.
int64_t read_decimal(const char *s) {
    s = skip_blanks(s);
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    int64_t v = 0;
    while (isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + (*s++ - '0');
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return v;
}

// The executable directory, as the rule-set loader determined it (or found now).
std::string exe_dir() {
    const char *d = nx_exe_dir();
    if (d && *d) return d;
    char buf[4096], name[4096];
    if (get_executable_path(buf, name, sizeof buf) < 0) return "";
    return buf;
}

std::string rules_dir() {
    if (!phrase_dir.empty()) return phrase_dir;
    const char *d = nx_rules_dir();
    if (d && *d) return d;
    return exe_dir() + "rules/";
}

std::string cut_path(std::string path) {
    if (path.size() > MOD_PATH_MAX) path.resize(MOD_PATH_MAX);
    return path;
}

// Reads one line of at most max bytes (up to and including its line feed). Returns the
// number of bytes stored (0 at end of file) and tells whether the line ended within them.
size_t read_line(FILE *f, char *buf, size_t max, bool *complete) {
    size_t n = 0;
    *complete = false;
    while (n < max) {
        int c = getc_unlocked(f); // one reader per file, no other thread
        if (c == EOF) {
            *complete = true;
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') {
            *complete = true;
            break;
        }
    }
    buf[n] = '\0';
    return n;
}

// Gives the pattern its one-pass phrase index when the rule model has a place for it;
// without one, phrase lists are searched phrase by phrase.
template <class Pattern> void attach_phrase_index(Pattern *br, nx_pool *pool) {
    if constexpr (requires { br->list_index; })
        br->list_index = mod_phrase_index_build(pool, br->list);
}

} // namespace

uint64_t mod_rules_accepted() {
    return accepted_rules;
}

// ---- operators --------------------------------------------------------------

int mod_str(nx_conf *, const char *op, nx_rule *rule) {
    const char *text = op + strlen("@pm ");
    nx_str *s = nx_pool_str(text, strlen(text), true);
    if (!s) return -1;
    rule->br->match_type = MATCH_STR;
    rule->br->str = s;
    return 0;
}

int mod_str_from_file(nx_conf *cf, const char *op, nx_rule *rule) {
    const char *blank = strchr(op, ' ');
    if (!blank || !cf || !cf->pool) return -1;
    const std::string path = cut_path(rules_dir() + (blank + 1));
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;

    nx_array *list = ngx_array_create(cf->pool, 2, sizeof(nx_str));
    if (!list) {
        fclose(f);
        return -1;
    }
    char line[MOD_PHRASE_MAX + 1];
    bool complete;
    int rc = 0;
    while (read_line(f, line, MOD_PHRASE_MAX, &complete) > 0) {
        cut_line_end(line);
        const char *t = skip_blanks(line);
        if (*t == '\0' || *t == '#') continue;
        nx_str *phrase = nx_pool_str(line, strlen(line), true);
        nx_str *slot = phrase ? static_cast<nx_str *>(ngx_array_push(list)) : nullptr;
        if (!slot) {
            rc = -1;
            break;
        }
        *slot = *phrase;
    }
    fclose(f);
    if (rc != 0) return -1;
    rule->br->match_type = MATCH_LIST;
    rule->br->list = list;
    attach_phrase_index(rule->br, cf->pool);
    return 0;
}

// Accepted for compatibility; they give no pattern, so the rule never matches.
int mod_streq(nx_conf *, const char *, nx_rule *) {
    return 0;
}
int mod_str_beginwith(nx_conf *, const char *, nx_rule *) {
    return 0;
}
int mod_str_endwith(nx_conf *, const char *, nx_rule *) {
    return 0;
}

int mod_rx(nx_conf *, const char *op, nx_rule *rule) {
    nx_regex *rx = nx_compile_rx(op + strlen("@rx "));
    if (!rx) return -1;
    rule->br->match_type = MATCH_RX;
    rule->br->rx = rx;
    return 0;
}

// ---- the three parts of a rule ------------------------------------------------

int cc_ddos_parse(const char *actions, nx_rule *rule) {
    static const char *const keys[] = {
        "ddos_burst_time_slice=", "ddos_counter_threshold=", "ddos_block_timeout="};
    int64_t *fields[] = {&rule->ddos_burst_time_slice, &rule->ddos_counter_threshold,
                         &rule->ddos_block_timeout};
    for (size_t i = 0; i < 3; ++i) {
        const char *p = strstr(actions, keys[i]);
        if (!p) break;
        *fields[i] = read_decimal(p + strlen(keys[i]));
    }
    return 0;
}

namespace {

// Whether the action list holds the action word (not merely the text inside another
// action, such as a message or a tag).
bool has_action(const char *actions, const char *word) {
    const size_t n = strlen(word);
    for (const char *p = strstr(actions, word); p; p = strstr(p + 1, word)) {
        const bool starts = p == actions || strchr(",\\ \t", p[-1]);
        const char end = p[n];
        if (starts && (end == '\0' || strchr(",\\\" \t", end))) return true;
    }
    return false;
}

} // namespace

int mod_p3(nx_conf *, const char *actions, nx_rule *rule) {
    // The first link of a chain only narrows together with the links after it, which this
    // reader does not follow; alone it would match far more than was written (often every
    // request), so chained rules are dropped.
    if (has_action(actions, "chain")) return -1;
    const char *id = strstr(actions, "id:");
    if (!id) return -1;
    id += 3;
    const size_t id_len = strcspn(id, ",\\\"");
    if (id_len < 1 || id_len > MOD_ID_MAX) return -1;
    char digits[MOD_ID_MAX + 1];
    memcpy(digits, id, id_len);
    digits[id_len] = '\0';
    rule->id = strtoll(digits, nullptr, 10);

    const char *msg = strstr(actions, "msg:'");
    if (!msg) return -1;
    msg += 5;
    const size_t msg_len = strcspn(msg, ",\\\"'");
    if (msg_len < 1 || msg_len > MOD_MSG_MAX) return -1;
    rule->log_msg = nx_pool_str(msg, msg_len, false);
    if (!rule->log_msg) return -1;

    rule->severity =
        strstr(actions, "severity:'CRITICAL'") ? NX_SEVERITY_CRITICAL : NX_SEVERITY_WARNING;
    return cc_ddos_parse(actions, rule);
}

int mod_p1(nx_conf *, const char *vars, nx_rule *rule) {
    bool known = false;
    const char *p = vars;
    while (*p) {
        const char *item = p;
        if (*p == '|') ++p;
        if (*p == '!') ++p; // an exclusion is read as an inclusion
        const mod_variable *var = nullptr;
        for (size_t i = 0; i < mod_variables_count; ++i) {
            if (starts_with(p, mod_variables[i].name)) {
                var = &mod_variables[i];
                break;
            }
        }
        if (var) {
            known = true;
            rule->br->zones |= var->zones;
            p += strlen(var->name);
            if (*p == ':' && strcmp(var->name, "ARGS") != 0) {
                // A selector: kept out of matching, the rule sees the whole zone.
                ++p;
                const size_t sel = strcspn(p, "|");
                if (sel == 0) return -1;
                p += sel;
            }
        }
        p += strcspn(p, "|"); // the rest of the item, if any
        if (p == item) ++p;   // an empty item between two "|"
    }
    return known ? 0 : -1;
}

int mod_p2(nx_conf *cf, const char *op, nx_rule *rule) {
    if (*op == '!') {
        rule->br->negative = 1;
        ++op;
    }
    bool ran = false;
    int rc = -1;
    for (size_t i = 0; i < mod_parser_count; ++i) {
        if (starts_with(op, mod_parser[i].prefix)) {
            ran = true;
            rc = mod_parser[i].handler(cf, op, rule);
        }
    }
    return ran && rc == 0 ? 0 : -1;
}

int add_one_mod_rule(nx_conf *cf, const char *vars, const char *op, const char *actions,
                     nx_rule *rule) {
    if (mod_p3(cf, actions, rule) != 0) return -1;
    if (mod_p1(cf, vars, rule) != 0) return -1;
    return mod_p2(cf, op, rule);
}

int add_rules(nx_conf *cf, const char *vars, const char *op, const char *actions,
              nx_main_conf *mcf) {
    if (!cf || !cf->pool || !mcf || !vars || !op || !actions) return -1;
    // The pattern is built on the stack and copied into the pool only once the rule is
    // accepted, so dropped rules cost the pool little.
    nx_basic_rule br{};
    nx_rule rule{};
    rule.br = &br;
    if (add_one_mod_rule(cf, vars, op, actions, &rule) != 0) return -1;
    auto *kept = static_cast<nx_basic_rule *>(ngx_pcalloc(cf->pool, sizeof br));
    if (!kept) return -1;
    *kept = br;
    rule.br = kept;

    printf(rule.severity == NX_SEVERITY_CRITICAL ? "%lu        severity:'CRITICAL'        %s\n"
                                                 : "%lu        severity:'WARNING'        %s\n",
           static_cast<unsigned long>(rule.id), rule.log_msg->data);

    int rc = 0;
    if (br.zones & (NX_MZ_HEADERS | NX_MZ_HEADERS_VAR))
        rc |= nx_rule_list_push(&mcf->header_rules, &rule);
    if (br.zones & NX_MZ_ARGS) rc |= nx_rule_list_push(&mcf->arg_rules, &rule);
    if (br.zones & NX_MZ_COOKIES) rc |= nx_rule_list_push(&mcf->cookie_rules, &rule);
    if (br.zones & NX_MZ_FILE) rc |= nx_rule_list_push(&mcf->file_rules, &rule);
    if (br.zones & NX_MZ_DDOS) rc |= nx_rule_list_push(&mcf->ddos_rules, &rule);
    ++accepted_rules;
    return rc == 0 ? 0 : -1;
}

// ---- rule texts and files -------------------------------------------------------

int parse_modsecurity_rule(char *text) {
    if (!text) return -1;
    char *last = strrchr(text, '"');
    if (!last) return -1;
    *last = '\0';
    char *act_open = strrchr(text, '"');
    if (!act_open) return -1;
    *act_open = '\0';
    const char *actions = act_open + 1;
    char *op_close = strrchr(text, '"');
    if (!op_close) return -1;
    *op_close = '\0';
    // An operator starts with "@" or "!": a bare pattern is not taken for one.
    const char *op = strstr(text, "\"@");
    if (!op) op = strstr(text, "\"!");
    if (!op) return -1;
    ++op;

    const char *first_blank = strpbrk(text, " \t");
    if (!first_blank) return -1;
    const char *vars = first_blank + 1;
    const char *vars_end = strpbrk(vars, " \t");
    if (!vars_end) return -1;
    const std::string var_list(vars, static_cast<size_t>(vars_end - vars));
    return add_rules(cf, var_list.c_str(), op, actions, main_cf);
}

namespace {

// The SecRule text being collected over continuation lines.
struct pending_rule {
    std::string text;
    bool active = false;
    bool cut = false; // some of it was lost to the length limits

    void start(const char *t) {
        text.assign(t);
        active = true;
        cut = false;
    }
    void append(const char *t) {
        text.append(t);
        if (text.size() > MOD_RULE_MAX) {
            text.resize(MOD_RULE_MAX);
            cut = true;
        }
    }
    void finish() {
        // A rule cut short by the limits is not the rule that was written (a cut
        // expression may even match everything): it is dropped like any bad rule.
        if (active && !cut) parse_modsecurity_rule(text.data());
        text.clear();
        active = false;
        cut = false;
    }
};

} // namespace

namespace {

bool engine_dispatch = true;

// Files written for anomaly scoring (setvar, TX) go to the rule engine whole; the others
// keep the first-match reading below. Returns true when the engine took (and closed) f.
bool read_for_engine(FILE *f, const std::string &dir, const char *file) {
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    if (!engine_dispatch || !secrule_file_wanted(text.data(), text.size())) {
        rewind(f);
        return false;
    }
    fclose(f);
    secrule_read_text(dir.c_str(), file, text.data(), text.size());
    return true;
}

} // namespace

void mod_set_engine_dispatch(int on) {
    engine_dispatch = on != 0;
}

void read_modsecurity_config_file(const char *dir, const char *file) {
    if (!file) return;
    const std::string base = dir ? std::string(dir) : exe_dir();
    FILE *f = fopen(cut_path(base + file).c_str(), "r");
    if (!f) return;
    if (read_for_engine(f, base, file)) return;
    const std::string saved_dir = phrase_dir;
    phrase_dir = base;

    pending_rule rule;
    char line[MOD_LINE_MAX + 1];
    bool complete = true;
    bool in_long_line = false; // this piece continues a line longer than the buffer
    while (read_line(f, line, MOD_LINE_MAX, &complete) > 0) {
        const bool long_piece = in_long_line || !complete;
        in_long_line = !complete;
        cut_line_end(line);
        const char *t = skip_blanks(line);
        if (*t == '\0') continue;
        if (*t == '#') {
            rule.finish();
            continue;
        }
        parse_global_var(line);
        if (starts_with(t, "SecRule")) {
            rule.finish();
            rule.start(t);
            if (long_piece) rule.cut = true;
        } else if (strchr(line, '\\') || strchr(line, '"')) {
            if (rule.active) {
                rule.append(t);
                if (long_piece) rule.cut = true;
            }
        }
    }
    rule.finish();
    fclose(f);
    phrase_dir = saved_dir;
}
