// Reader of the ModSecurity rule language for the engine: directives of any length,
// continuation lines, quoting as the web server's configuration reader does it, and the
// compilation of every rule (targets, operator, transformation chain, actions, macros).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "waf/pool.h"
#include "waf/phrase_index.h"
#include "waf/secrule.h"
#include "waf/secrule_model.h"
#include "waf/secrule_transform.h"
#include "waf/regex.h"

namespace secrule {

namespace {

// The one rule set of the process. The parsing functions below write straight into it, so several
// texts read one after another add to the same rules, slots, default actions and open chain. No
// lock guards it here.
rule_set g_rules;

// Folds only A to Z by setting bit 0x20 ('A' 0x41 becomes 'a' 0x61). Bytes above 0x7f and the
// locale play no part, so a name gives the same slot or selector key on any machine.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return s;
}

bool ieq(const std::string &a, const char *b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Text made up of blanks alone gives an empty string: the first loop runs a up to b and the second
// has nothing left to cut.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n'))
        a++;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
        b--;
    return s.substr(a, b - a);
}

// Compiles into the rule set's pool, which is created on first use. Returns null when memory runs
// out or the expression is bad, so callers must test the result before they store it.
nx_regex *compile(const std::string &text, int options) {
    rule_set &rs = g_rules;
    if (!rs.pool) rs.pool = ngx_create_pool(4096);
    if (!rs.pool) return nullptr;
    auto *rx = static_cast<nx_regex *>(ngx_pcalloc(rs.pool, sizeof(nx_regex)));
    // The pattern is copied because rx->pattern holds only a pointer and the caller's string may
    // be a temporary. The extra byte carries the closing zero, which pattern.len does not count.
    auto *txt = static_cast<u_char *>(ngx_palloc(rs.pool, text.size() + 1));
    if (!rx || !txt) return nullptr;
    memcpy(txt, text.c_str(), text.size() + 1);
    rx->pattern.data = txt;
    rx->pattern.len = text.size();
    rx->pool = rs.pool;
    rx->options = options;
    if (ngx_regex_compile(rx) != 0) return nullptr;
    // Only an expression that compiled is listed, so whoever walks the list never meets a
    // half-built one.
    rs.compiled.push_back(rx);
    return rx;
}

struct var_name {
    const char *name;
    uint8_t id;
};
// Several names may share one id, as the two spellings of V_REQBODY_ERROR do. Names mapped to
// V_EMPTY are accepted without a warning but yield no value, which differs from a name absent from
// the table: for that one var_lookup gives -1.
const var_name var_names[] = {
    {"ARGS", V_ARGS},
    {"ARGS_GET", V_ARGS_GET},
    {"ARGS_POST", V_ARGS_POST},
    {"ARGS_NAMES", V_ARGS_NAMES},
    {"ARGS_GET_NAMES", V_ARGS_GET_NAMES},
    {"ARGS_POST_NAMES", V_ARGS_POST_NAMES},
    {"REQUEST_COOKIES", V_REQUEST_COOKIES},
    {"REQUEST_COOKIES_NAMES", V_REQUEST_COOKIES_NAMES},
    {"REQUEST_HEADERS", V_REQUEST_HEADERS},
    {"REQUEST_HEADERS_NAMES", V_REQUEST_HEADERS_NAMES},
    {"FILES", V_FILES},
    {"FILES_NAMES", V_FILES_NAMES},
    {"MULTIPART_PART_HEADERS", V_MULTIPART_PART_HEADERS},
    {"TX", V_TX},
    {"IP", V_IP},
    {"GLOBAL", V_GLOBAL},
    {"MATCHED_VAR", V_MATCHED_VAR},
    {"MATCHED_VAR_NAME", V_MATCHED_VAR_NAME},
    {"MATCHED_VARS", V_MATCHED_VARS},
    {"MATCHED_VARS_NAMES", V_MATCHED_VARS_NAMES},
    {"REQUEST_URI", V_REQUEST_URI},
    {"REQUEST_URI_RAW", V_REQUEST_URI_RAW},
    {"REQUEST_FILENAME", V_REQUEST_FILENAME},
    {"REQUEST_BASENAME", V_REQUEST_BASENAME},
    {"REQUEST_LINE", V_REQUEST_LINE},
    {"REQUEST_METHOD", V_REQUEST_METHOD},
    {"REQUEST_PROTOCOL", V_REQUEST_PROTOCOL},
    {"QUERY_STRING", V_QUERY_STRING},
    {"REQUEST_BODY", V_REQUEST_BODY},
    {"REQUEST_BODY_LENGTH", V_REQUEST_BODY_LENGTH},
    {"REMOTE_ADDR", V_REMOTE_ADDR},
    {"REQBODY_PROCESSOR", V_REQBODY_PROCESSOR},
    {"REQBODY_ERROR", V_REQBODY_ERROR},
    {"REQBODY_PROCESSOR_ERROR", V_REQBODY_ERROR},
    {"MULTIPART_STRICT_ERROR", V_MULTIPART_STRICT_ERROR},
    {"MULTIPART_UNMATCHED_BOUNDARY", V_MULTIPART_UNMATCHED_BOUNDARY},
    {"UNIQUE_ID", V_UNIQUE_ID},
    {"DURATION", V_DURATION},
    {"ARGS_COMBINED_SIZE", V_ARGS_COMBINED_SIZE},
    {"FILES_COMBINED_SIZE", V_FILES_COMBINED_SIZE},
    {"FULL_REQUEST_LENGTH", V_FULL_REQUEST_LENGTH},
    {"XML", V_EMPTY},
    {"GEO", V_EMPTY},
    {"SESSION", V_EMPTY},
    {"USER", V_EMPTY},
    {"RESOURCE", V_EMPTY},
    {"FILES_TMPNAMES", V_EMPTY},
    {"FILES_TMP_CONTENT", V_EMPTY},
    {"FILES_SIZES", V_EMPTY},
    {"REQUEST_HEADERS_RAW", V_EMPTY},
    {"AUTH_TYPE", V_EMPTY},
    {"REMOTE_USER", V_EMPTY},
    {"SERVER_NAME", V_EMPTY},
};

// Matches whole names without regard to case, then whole families by prefix, so RESPONSE_BODY
// gives V_RESPONSE without an entry of its own. The result is a var_id or -1 for an unknown name,
// and must be tested before it is cast to uint8_t.
int var_lookup(const std::string &name) {
    for (const var_name &v : var_names)
        if (ieq(name, v.name)) return v.id;
    if (strncasecmp(name.c_str(), "RESPONSE_", 9) == 0 || ieq(name, "STATUS_LINE") ||
        strncasecmp(name.c_str(), "OUTBOUND_", 9) == 0)
        return V_RESPONSE;
    return -1;
}

// Splits a variable list at '|' outside /.../ and '...' selectors.
std::vector<std::string> split_targets(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    // At most one of in_rx and in_q is set at a time. With ARGS:/a|b/|REQUEST_URI the first bar is
    // copied while in_rx holds and the second one cuts, giving ARGS:/a|b/ and REQUEST_URI.
    bool in_rx = false, in_q = false, after_colon = false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (in_rx) {
            cur += c;
            // An escaped character is taken together with its backslash, so the slash in /a\/b|c/
            // does not end the expression and expose the bar after it.
            if (c == '\\' && i + 1 < s.size()) {
                cur += s[++i];
            } else if (c == '/') {
                in_rx = false;
            }
            continue;
        }
        if (in_q) {
            cur += c;
            if (c == '\'') in_q = false;
            continue;
        }
        if (c == '|') {
            out.push_back(trim(cur));
            cur.clear();
            after_colon = false;
            continue;
        }
        // Only the first colon of an item opens a selector. A later one is part of the name, so a
        // slash or quote after it must not start an expression or a quoted part.
        if (c == ':' && !after_colon) {
            after_colon = true;
            cur += c;
            if (i + 1 < s.size() && s[i + 1] == '/') {
                cur += s[++i];
                in_rx = true;
            } else if (i + 1 < s.size() && s[i + 1] == '\'') {
                cur += s[++i];
                in_q = true;
            }
            continue;
        }
        cur += c;
    }
    // The last item has no bar behind it. A blank remainder is dropped, so an empty list gives no
    // items and a trailing bar adds none.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

} // namespace

rule_set &rules() {
    return g_rules;
}

// Gives a transaction variable its number, creating it on first mention. Targets, macros and
// setvars all come here, so a name written by one rule and read by another meets in the same slot.
// The key must be lower case and carry its prefix ("tx.score"), or the same variable would get two
// slots.
int slot_of(const std::string &name_lower) {
    rule_set &rs = g_rules;
    auto it = rs.slots.find(name_lower);
    if (it != rs.slots.end()) return it->second;
    // The new number is the index the name takes in slot_names. Both containers must therefore
    // grow together, and entries must not be removed or reordered once a rule holds a slot.
    const int n = static_cast<int>(rs.slot_names.size());
    rs.slots.emplace(name_lower, n);
    rs.slot_names.push_back(name_lower);
    return n;
}

// Cuts text at each %{...} into literal and variable parts, resolving names to slots or ids now so
// that no lookup by name is needed later. "Score %{tx.score}/5" becomes the literal "Score ", the
// slot of tx.score and the literal "/5". The whole text is kept as well. num and num_slot are left
// untouched, and the result is true for every input.
bool parse_macro(const std::string &text, macro *out) {
    out->parts.clear();
    out->dynamic = false;
    out->text = text;
    size_t i = 0;
    std::string lit;
    while (i < text.size()) {
        size_t at = text.find("%{", i);
        if (at == std::string::npos) {
            lit += text.substr(i);
            break;
        }
        size_t close = text.find('}', at + 2);
        // Without a closing brace the rest is plain text, "%{" included, and does not make the
        // macro dynamic.
        if (close == std::string::npos) {
            lit += text.substr(i);
            break;
        }
        lit += text.substr(i, at - i);
        if (!lit.empty()) out->parts.push_back({true, lit, 0, -1});
        lit.clear();
        std::string ref = text.substr(at + 2, close - at - 2);
        macro_part p{false, "", V_EMPTY, -1};
        const size_t dot = ref.find('.');
        const std::string coll = lower(dot == std::string::npos ? ref : ref.substr(0, dot));
        if (dot != std::string::npos && (coll == "tx" || coll == "ip" || coll == "global")) {
            p.var = coll == "tx" ? V_TX : (coll == "ip" ? V_IP : V_GLOBAL);
            // The whole reference is the key, prefix included, so %{TX.Score} and a setvar on
            // tx.score reach the same slot.
            p.slot = slot_of(lower(ref));
        } else if (coll == "rule" && dot != std::string::npos &&
                   lower(ref.substr(dot + 1)) == "id") {
            // 0xff lies outside var_id. It stands for the id of the rule being run, which is not a
            // variable a target can name.
            p.var = 0xff;
        } else if (dot != std::string::npos && var_lookup(ref.substr(0, dot)) >= 0 &&
                   var_lookup(ref.substr(0, dot)) < V_TX) {
            // A member of a request collection: %{request_headers.host}, %{args.id}.
            p.var = static_cast<uint8_t>(var_lookup(ref.substr(0, dot)));
            p.text = lower(ref.substr(dot + 1));
        } else {
            const int v = var_lookup(ref);
            // An unknown reference still becomes a part, one that never holds a value, so a
            // misspelt macro does not refuse the rule.
            p.var = static_cast<uint8_t>(v < 0 ? int(V_EMPTY) : v);
        }
        out->parts.push_back(p);
        out->dynamic = true;
        i = close + 1;
    }
    if (!lit.empty()) out->parts.push_back({true, lit, 0, -1});
    return true;
}

namespace {

// Reads one item from split_targets: optional '!', then optional '&', the variable, and a selector
// after the first colon. Returns false for an unknown variable or an expression that does not
// compile. The target may be partly filled by then, so callers throw it away.
bool parse_target(const std::string &item, target *t) {
    std::string s = item;
    if (!s.empty() && s[0] == '!') {
        t->exclude = true;
        s.erase(0, 1);
    }
    if (!s.empty() && s[0] == '&') {
        t->count = true;
        s.erase(0, 1);
    }
    std::string name = s, sel;
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        name = s.substr(0, colon);
        sel = s.substr(colon + 1);
    }
    const int v = var_lookup(name);
    if (v < 0) return false;
    t->var = static_cast<uint8_t>(v);
    if (!sel.empty()) {
        // Quotes come off before the slashes are looked at, so a selector written '/^a|b/' is an
        // expression too, and the quotes have only kept its bar from splitting the list.
        if (sel.size() >= 2 && sel[0] == '\'' && sel.back() == '\'')
            sel = sel.substr(1, sel.size() - 2);
        if (sel.size() >= 2 && sel[0] == '/' && sel.back() == '/') {
            t->sel_kind = 2;
            t->sel = sel.substr(1, sel.size() - 2);
            // The same selector (the rule set repeats !REQUEST_COOKIES:/__utm/ in a hundred
            // rules) is compiled once, so that its answers can be shared at run time.
            auto it = g_rules.selectors.find(t->sel);
            if (it != g_rules.selectors.end()) {
                t->sel_rx = it->second;
            } else {
                // Names are matched without regard to case here, whereas the @rx operator compiles
                // its expression without that option.
                t->sel_rx = compile(t->sel, NX_REGEX_CASELESS | NX_REGEX_DOTALL);
                if (t->sel_rx) g_rules.selectors.emplace(t->sel, t->sel_rx);
            }
            if (!t->sel_rx) return false;
        } else {
            t->sel_kind = 1;
            t->sel = lower(sel);
            if (t->var == V_TX || t->var == V_IP || t->var == V_GLOBAL) {
                const char *prefix = t->var == V_TX ? "tx." : (t->var == V_IP ? "ip." : "global.");
                // An exact name is bound to its slot at load time. The slot is created even if no
                // setvar has mentioned the name yet, since the rule that sets it may come later.
                t->slot = slot_of(prefix + t->sel);
            }
        }
    }
    return true;
}

// Reads the phrases of one or more files, their names separated by spaces. A relative name is
// appended to dir as it is, so dir has to end in a slash. Returns false when a file cannot be
// opened or no name is given; out may then already hold the phrases of earlier files.
bool read_phrases(const std::string &dir, const std::string &names, std::vector<std::string> *out) {
    size_t i = 0;
    bool any = false;
    while (i < names.size()) {
        while (i < names.size() && names[i] == ' ')
            i++;
        size_t j = names.find(' ', i);
        if (j == std::string::npos) j = names.size();
        std::string name = names.substr(i, j - i);
        i = j;
        if (name.empty()) continue;
        std::string path = name[0] == '/' ? name : dir + name;
        FILE *f = fopen(path.c_str(), "r");
        if (!f) {
            printf("{modsecurity} cannot open phrase file %s\n", path.c_str());
            return false;
        }
        any = true;
        char *line = nullptr;
        size_t cap = 0;
        ssize_t n;
        // getline allocates the buffer and enlarges it as needed, reusing it from line to line, so
        // it is freed once after the loop. That free must stay even if no line was read.
        while ((n = getline(&line, &cap, f)) >= 0) {
            std::string l(line, static_cast<size_t>(n));
            l = trim(l);
            if (l.empty() || l[0] == '#') continue;
            // Phrases are stored in lower case, as those written inline after @pm are. A blank
            // line must not get this far, as it would add an empty phrase.
            out->push_back(lower(l));
        }
        free(line);
        fclose(f);
    }
    return any;
}

bool parse_ip(const std::string &text, ip_net *net) {
    std::string a = trim(text);
    net->prefix = -1;
    const size_t slash = a.find('/');
    if (slash != std::string::npos) {
        net->prefix = atoi(a.c_str() + slash + 1);
        a = a.substr(0, slash);
    }
    // An IPv4 address fills only the first 4 of the 16 bytes; the others stay zero.
    memset(net->addr, 0, sizeof(net->addr));
    if (inet_pton(AF_INET, a.c_str(), net->addr) == 1) {
        net->family = 4;
        if (net->prefix < 0 || net->prefix > 32) net->prefix = 32;
        return true;
    }
    if (inet_pton(AF_INET6, a.c_str(), net->addr) == 1) {
        net->family = 6;
        if (net->prefix < 0 || net->prefix > 128) net->prefix = 128;
        return true;
    }
    return false;
}

// Reads the optional '!', the optional @name and the parameter, then prepares whatever the
// operator needs at run time. On false the caller refuses the rule. Most such paths also put the
// reason into why.
bool parse_operator(const std::string &dir, const std::string &text, op *o, std::string *why) {
    std::string s = text;
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        i++;
    if (i < s.size() && s[i] == '!') {
        o->neg = true;
        i++;
    }
    // Text without an '@' is an expression as a whole. "!@streq abc" gives neg, "streq" and "abc",
    // while "^abc" gives "rx" and "^abc".
    std::string name = "rx", arg;
    if (i < s.size() && s[i] == '@') {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        name = s.substr(i + 1, j - i - 1);
        // Just the one space after the name is dropped. Further spaces belong to the parameter,
        // which matters to expressions and text comparisons.
        arg = j < s.size() ? s.substr(j + 1) : "";
    } else {
        arg = s.substr(i);
    }
    o->name = name;
    // Every parameter is kept as a macro, but the expression, phrase, byte and address operators
    // below build their tables from the raw arg, so a %{...} there is not expanded.
    parse_macro(arg, &o->arg);
    const std::string n = lower(name);
    if (n == "rx") {
        o->kind = OP_RX;
        o->rx = compile(arg, NX_REGEX_DOTALL | NX_REGEX_DOLLAR_ENDONLY);
        if (!o->rx) {
            *why = "expression does not compile";
            return false;
        }
    } else if (n == "pm" || n == "pmfromfile" || n == "pmf") {
        o->kind = OP_PM;
        std::vector<std::string> phrases;
        if (n == "pm") {
            size_t k = 0;
            while (k < arg.size()) {
                while (k < arg.size() && arg[k] == ' ')
                    k++;
                // Starting at a space-free position, e marks the end of one word. With trailing
                // spaces k is already at the end, e equals k and nothing is added.
                size_t e = arg.find(' ', k);
                if (e == std::string::npos) e = arg.size();
                if (e > k) phrases.push_back(lower(arg.substr(k, e - k)));
                k = e;
            }
        } else if (!read_phrases(dir, arg, &phrases)) {
            *why = "phrase file cannot be read";
            return false;
        }
        rule_set &rs = g_rules;
        if (!rs.pool) rs.pool = ngx_create_pool(4096);
        // Room for at least one entry is asked for, so an empty phrase list does not request an
        // array of size zero.
        nx_array *list =
            ngx_array_create(rs.pool, phrases.size() ? phrases.size() : 1, sizeof(nx_str));
        for (const std::string &p : phrases) {
            auto *e = static_cast<nx_str *>(ngx_array_push(list));
            // The strings in phrases go away when this function returns and nx_str holds only a
            // pointer, so each phrase gets a copy in the pool that lives on with the rule set.
            auto *d = static_cast<u_char *>(ngx_palloc(rs.pool, p.size() + 1));
            if (!e || !d) return false;
            memcpy(d, p.c_str(), p.size() + 1);
            e->len = p.size();
            e->data = d;
        }
        // An empty list is no error: pm stays null and the rule is kept, so code that uses pm has
        // to allow for null.
        o->pm = phrases.empty() ? nullptr : mod_phrase_index_build(rs.pool, list);
        if (!phrases.empty() && !o->pm) {
            *why = "phrase index cannot be built";
            return false;
        }
    } else if (n == "streq") {
        o->kind = OP_STREQ;
    } else if (n == "contains") {
        o->kind = OP_CONTAINS;
    } else if (n == "containsword") {
        o->kind = OP_CONTAINS_WORD;
    } else if (n == "beginswith") {
        o->kind = OP_BEGINS;
    } else if (n == "endswith") {
        o->kind = OP_ENDS;
    } else if (n == "within") {
        o->kind = OP_WITHIN;
    } else if (n == "eq") {
        o->kind = OP_EQ;
    } else if (n == "ge") {
        o->kind = OP_GE;
    } else if (n == "gt") {
        o->kind = OP_GT;
    } else if (n == "le") {
        o->kind = OP_LE;
    } else if (n == "lt") {
        o->kind = OP_LT;
    } else if (n == "validatebyterange") {
        o->kind = OP_BYTE_RANGE;
        size_t k = 0;
        while (k < arg.size()) {
            size_t e = arg.find(',', k);
            if (e == std::string::npos) e = arg.size();
            std::string part = trim(arg.substr(k, e - k));
            k = e + 1;
            if (part.empty()) continue;
            // atoi stops at the dash, so "44-46" gives lo 44 and hi 46, and "38" alone gives 38
            // for both.
            int lo = atoi(part.c_str()), hi = lo;
            const size_t dash = part.find('-');
            if (dash != std::string::npos) hi = atoi(part.c_str() + dash + 1);
            // The bounds check protects the table: 255 >> 6 is 3, the last of its four words. Byte
            // 65 sets bit 1 of word 1, because 65 is 64 + 1.
            if (lo < 0 || hi > 255 || lo > hi) {
                *why = "bad byte range";
                return false;
            }
            for (int b = lo; b <= hi; b++)
                o->bytes[b >> 6] |= uint64_t{1} << (b & 63);
        }
    } else if (n == "validateurlencoding") {
        o->kind = OP_URL_ENCODING;
    } else if (n == "validateutf8encoding") {
        o->kind = OP_UTF8_ENCODING;
    } else if (n == "ipmatch") {
        o->kind = OP_IPMATCH;
        size_t k = 0;
        while (k < arg.size()) {
            size_t e = arg.find(',', k);
            if (e == std::string::npos) e = arg.size();
            ip_net net{};
            if (parse_ip(arg.substr(k, e - k), &net)) o->nets.push_back(net);
            k = e + 1;
        }
    } else if (n == "detectsqli") {
        o->kind = OP_SQLI;
    } else if (n == "detectxss") {
        o->kind = OP_XSS;
    } else if (n == "unconditionalmatch") {
        o->kind = OP_UNCONDITIONAL;
    } else if (n == "nomatch") {
        o->kind = OP_NOMATCH;
    } else {
        o->kind = OP_UNSUPPORTED;
        // The rule is kept rather than refused, so a chain it belongs to stays in one piece; the
        // counter records how many there are.
        g_rules.unsupported_ops++;
    }
    return true;
}

// Splits an action list at commas outside single quotes.
std::vector<std::string> split_actions(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    bool q = false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        // Inside quotes \' becomes a plain quote without ending the quoted part, so the comma in
        // msg:'it\'s a, b' does not split. The backslash is gone afterwards, and unquote removes
        // only the outer pair.
        if (c == '\\' && q && i + 1 < s.size() && s[i + 1] == '\'') {
            cur += '\'';
            i++;
            continue;
        }
        if (c == '\'') {
            q = !q;
            // The quotes stay in the item. They are taken off later by unquote, once the action's
            // name has been split from its value.
            cur += c;
            continue;
        }
        if (c == ',' && !q) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

std::string unquote(const std::string &v) {
    std::string s = trim(v);
    if (s.size() >= 2 && s[0] == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
    return s;
}

// Whatever the text, the result is 1 to 5, with 2 for anything unknown. build_rule relies on that
// when it uses the phase as an index into defaults.
int phase_of(const std::string &v) {
    const std::string p = lower(unquote(v));
    if (p == "request") return 2;
    if (p == "response") return 4;
    if (p == "logging") return 5;
    const int n = atoi(p.c_str());
    return n >= 1 && n <= 5 ? n : 2;
}

void parse_range(const std::string &v, int64_t *lo, int64_t *hi) {
    *lo = atoll(v.c_str());
    *hi = *lo;
    // The search starts at the second character so that a leading minus sign is not taken for the
    // dash of a range. "100-199" gives 100 and 199, since atoll stops at the dash; "100" gives 100
    // twice.
    const size_t dash = v.find('-', 1);
    if (dash != std::string::npos) *hi = atoll(v.c_str() + dash + 1);
}

// Takes name=value, name=+value, name=-value or !name. Returns false for a name without a
// collection prefix or with an unknown one; parse_actions then drops this setvar and keeps the
// rule.
bool parse_setvar(const std::string &value, setvar *sv) {
    std::string v = unquote(value);
    if (!v.empty() && v[0] == '!') {
        sv->kind = SV_UNSET;
        v.erase(0, 1);
    }
    std::string name = v, val;
    const size_t eq = v.find('=');
    if (eq != std::string::npos && sv->kind != SV_UNSET) {
        name = v.substr(0, eq);
        val = v.substr(eq + 1);
        // A sign right after '=' selects the operation and is removed, so "=-5" subtracts 5
        // instead of setting the variable to -5.
        if (!val.empty() && (val[0] == '+' || val[0] == '-')) {
            sv->kind = val[0] == '+' ? SV_ADD : SV_SUB;
            val.erase(0, 1);
        }
    }
    name = trim(name);
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    const std::string coll = lower(name.substr(0, dot));
    if (coll != "tx" && coll != "ip" && coll != "global" && coll != "session" && coll != "user" &&
        coll != "resource")
        return false;
    // A name holding a macro is known only at run time, so slot stays -1 and the name is kept as
    // parts to be expanded then.
    if (name.find("%{") != std::string::npos) {
        parse_macro(name, &sv->name);
    } else {
        sv->slot = slot_of(lower(name));
    }
    parse_macro(val, &sv->value);
    // A rule that adds to an inbound anomaly score contributes to a score-based block; the
    // rules that only sum the per-level scores into the total do not.
    bool sums = false;
    for (const macro_part &p : sv->value.parts)
        if (!p.literal && p.slot >= 0 &&
            g_rules.slot_names[size_t(p.slot)].rfind("tx.anomaly_score", 0) == 0)
            sums = true;
    // tx.anomaly_score_pl1=+%{tx.critical_anomaly_score} counts as a score, while
    // tx.anomaly_score=+%{tx.anomaly_score_pl1} does not, because the slot it reads begins with
    // tx.anomaly_score.
    sv->score = sv->kind == SV_ADD && !sums &&
                lower(name).find("anomaly_score") != std::string::npos &&
                lower(name).find("outbound") == std::string::npos;
    return true;
}

// Returns true in every case. A control that is unknown or incomplete keeps the kind CTL_IGNORED,
// and the caller tests that instead of the result.
bool parse_ctl(const std::string &value, ctl *c) {
    const std::string v = unquote(value);
    const size_t eq = v.find('=');
    if (eq == std::string::npos) return true;
    const std::string what = lower(trim(v.substr(0, eq)));
    const std::string arg = trim(v.substr(eq + 1));
    if (what == "ruleremovebyid") {
        c->kind = CTL_REMOVE_ID;
        parse_range(arg, &c->lo, &c->hi);
    } else if (what == "ruleremovebytag") {
        c->kind = CTL_REMOVE_TAG;
        c->tag = arg;
    } else if (what == "ruleremovetargetbyid" || what == "ruleremovetargetbytag") {
        const size_t semi = arg.find(';');
        if (semi == std::string::npos) return true;
        // The kind is set only after the target has been read, so an unreadable target leaves the
        // control ignored. "ruleRemoveTargetById=100;ARGS:pass" gives lo and hi 100 and the target
        // ARGS:pass.
        if (!parse_target(trim(arg.substr(semi + 1)), &c->tgt)) return true;
        if (what == "ruleremovetargetbyid") {
            c->kind = CTL_REMOVE_TARGET_ID;
            parse_range(arg.substr(0, semi), &c->lo, &c->hi);
        } else {
            c->kind = CTL_REMOVE_TARGET_TAG;
            c->tag = arg.substr(0, semi);
        }
    } else if (what == "ruleengine" && lower(arg) == "off") {
        c->kind = CTL_ENGINE_OFF;
    }
    return true;
}

// Applies the actions of a rule (or of SecDefaultAction into *def).
bool parse_actions(const std::string &text, rule *r, default_action *def, std::string *why) {
    // Actions are applied in the order written on top of what r already holds, which is how a rule
    // overrides the defaults placed in it beforehand. A false return leaves r with the actions
    // read so far.
    bool none_seen = false;
    for (const std::string &a : split_actions(text)) {
        if (a.empty()) continue;
        const size_t colon = a.find(':');
        const std::string name = lower(trim(colon == std::string::npos ? a : a.substr(0, colon)));
        const std::string value = colon == std::string::npos ? "" : a.substr(colon + 1);
        // 0xff marks an action that is not a verdict, so r->disrupt is left alone. If several
        // verdicts are named, the last one stays.
        uint8_t dis = 0xff;
        if (name == "id") {
            r->id = atoll(unquote(value).c_str());
        } else if (name == "phase") {
            r->phase = phase_of(value);
        } else if (name == "t") {
            const std::string t = trim(unquote(value));
            const int k = sr_transform_lookup(t.c_str(), t.size());
            if (k < 0) {
                *why = "unknown transformation " + t;
                return false;
            }
            if (k == SRT_NONE) {
                // Drops everything collected so far, the inherited default transformations
                // included. Those listed after it still apply: "t:none,t:lowercase" leaves just
                // lowercase.
                r->transforms.clear();
                none_seen = true;
            } else {
                r->transforms.push_back(static_cast<uint8_t>(k));
            }
        } else if (name == "pass") {
            dis = DA_PASS;
        } else if (name == "block") {
            dis = DA_BLOCK;
        } else if (name == "deny") {
            dis = DA_DENY;
        } else if (name == "drop") {
            dis = DA_DROP;
        } else if (name == "redirect") {
            dis = DA_REDIRECT;
        } else if (name == "allow") {
            dis = DA_ALLOW;
        } else if (name == "capture") {
            r->capture = true;
        } else if (name == "nolog") {
            r->log = false;
        } else if (name == "log") {
            r->log = true;
        } else if (name == "multimatch") {
            r->multi_match = true;
        } else if (name == "chain") {
            r->wants_chain = true;
        } else if (name == "skipafter") {
            r->skip_after = unquote(value);
        } else if (name == "skip") {
            r->skip_n = atoi(unquote(value).c_str());
        } else if (name == "msg") {
            parse_macro(unquote(value), &r->msg);
        } else if (name == "severity") {
            const std::string s = lower(unquote(value));
            static const char *levels[] = {"emergency", "alert",  "critical", "error",
                                           "warning",   "notice", "info",     "debug"};
            // Accepts a number or a name. A name first reads as 0 and is then replaced by its
            // position in levels: "CRITICAL" ends as 2, the value add_rule tests when it prints
            // the rule.
            r->severity = atoi(s.c_str());
            for (int k = 0; k < 8; k++)
                if (s == levels[k]) r->severity = k;
        } else if (name == "tag") {
            r->tags.push_back(unquote(value));
        } else if (name == "setvar") {
            setvar sv;
            // Each setvar starts from a fresh record, so the operation or slot of one cannot carry
            // over to the next.
            if (parse_setvar(value, &sv)) r->setvars.push_back(sv);
        } else if (name == "ctl") {
            ctl c;
            parse_ctl(value, &c);
            if (c.kind != CTL_IGNORED) r->ctls.push_back(c);
        }
        // Other actions (logdata, ver, status, auditlog, initcol, expirevar, ...) do not
        // change a verdict here.
        if (dis != 0xff) {
            r->disrupt = dis;
            if (def) def->disrupt = dis;
        }
    }
    // For SecDefaultAction the caller passes a scratch rule, and its logging flag and
    // transformations are taken over here. The verdict was copied in the loop, so a default that
    // names none keeps DA_PASS.
    if (def) {
        def->log = r->log;
        def->transforms = r->transforms;
    }
    (void)none_seen;
    return true;
}

// Equal transformation lists get the same number, so rules can be compared by chain_id instead of
// by list. Order counts, and the empty list has a number too. The numbers are indices, so chains
// may only be appended to.
int intern_chain(const std::vector<uint8_t> &t) {
    rule_set &rs = g_rules;
    for (size_t i = 0; i < rs.chains.size(); i++)
        if (rs.chains[i] == t) return static_cast<int>(i);
    rs.chains.push_back(t);
    return static_cast<int>(rs.chains.size() - 1);
}

// Appends a finished rule, ties it to an open chain, and enters it in its phase's program if it
// starts one. Links get no entry of their own and are reached through next. Rules refer to each
// other by index, because the vector moves its records when it grows.
void add_rule(rule &&r) {
    rule_set &rs = g_rules;
    const int idx = static_cast<int>(rs.rules.size());
    // prev points into the vector, so everything written through it has to happen before the
    // push_back below, which may move the records.
    if (rs.pending_chain >= 0) {
        // A chain link: it runs in its starter's phase, under its starter's id.
        rule &prev = rs.rules[static_cast<size_t>(rs.pending_chain)];
        r.starter = false;
        r.phase = prev.phase;
        r.id = prev.id;
        prev.next = idx;
        // Walking back one index at a time finds the starter, because a chain's links are stored
        // directly behind each other: while a chain is open, the next rule added is its link.
        int s = rs.pending_chain;
        while (s >= 0 && !rs.rules[static_cast<size_t>(s)].starter)
            s--; // find the starter
        if (s >= 0 && rs.rules[static_cast<size_t>(s)].response) r.response = true;
        for (const target &t : r.targets)
            if (t.var == V_MATCHED_VARS || t.var == V_MATCHED_VARS_NAMES)
                prev.needs_all_matches = true;
        for (const target &t : r.targets)
            if (t.var == V_RESPONSE) {
                // A chain is entered through its starter, so a response variable in a later link
                // is recorded there as well as on the link itself.
                if (s >= 0) rs.rules[static_cast<size_t>(s)].response = true;
            }
    }
    // These values are copied out first because r is moved from below and must not be read after
    // that.
    const bool chain_more = r.wants_chain;
    const bool starter = r.starter;
    const bool response = r.response;
    const int phase = r.phase;
    rs.rules.push_back(std::move(r));
    // Set before the early returns, so links and response rules also keep their chains open.
    // Otherwise the next link would be taken for a rule of its own.
    rs.pending_chain = chain_more ? idx : -1;
    if (!starter) return;
    rs.starters++;
    // A response rule stays in the vector, so its links can still attach by index, but it gets no
    // place in a phase's program. Past this test the phase is 1 or 2, which fits the three entries
    // of phases.
    if (response || phase > 2) {
        rs.response_rules++;
        rs.rules.back().response = true;
        return;
    }
    rs.phases[phase].entries.push_back(idx);
    for (const std::string &t : rs.rules.back().tags)
        rs.tags[t].push_back(idx);
    const rule &added = rs.rules.back();
    if (added.id && !added.msg.text.empty())
        printf("%lld        severity:'%s'        %s\n", static_cast<long long>(added.id),
               added.severity == 2 ? "CRITICAL" : "WARNING", added.msg.text.c_str());
}

// A rule that cannot be read: the chain it belongs to cannot run either.
int refuse(const std::string &where, const std::string &why, bool wants_chain) {
    rule_set &rs = g_rules;
    printf("{modsecurity} %s: rule refused: %s\n", where.c_str(), why.c_str());
    rs.refused++;
    if (rs.pending_chain >= 0) {
        int s = rs.pending_chain;
        while (s >= 0 && !rs.rules[static_cast<size_t>(s)].starter)
            s--;
        // Links already read stay where they are, since erasing records would shift the indices
        // held by others. Marking the starter is enough to take the chain out.
        if (s >= 0) rs.rules[static_cast<size_t>(s)].removed = true;
        rs.pending_chain = -1;
    }
    // If the refused rule announced another link, the following rules are dropped until one
    // without "chain". With starter A, refused link B (chain) and last link C, A is removed and B
    // and C count as refused.
    rs.skipping_chain = wants_chain;
    return -1;
}

// Builds a rule from a SecRule, or from a SecAction when vars and oper are null. Returns 0 when it
// was added, -1 when it was refused or belongs to a refused chain.
int build_rule(const std::string &dir, const std::string &where, const std::string *vars,
               const std::string *oper, const std::string &actions) {
    rule_set &rs = g_rules;
    std::string why;
    rule probe;
    // The actions are parsed twice. This first pass finds the phase and the chain flag, because
    // the defaults depend on the phase and have to be in place before the real pass. Repeating it
    // is harmless: slots and selector expressions are found again, not created twice.
    const bool parsed = parse_actions(actions, &probe, nullptr, &why);
    // This has to come before anything is added. The chain has been closed by refuse, so a
    // leftover link would otherwise enter the program as a starter and run without the conditions
    // that preceded it.
    if (rs.skipping_chain) {
        // The rest of a refused chain.
        rs.skipping_chain = probe.wants_chain;
        rs.refused++;
        return -1;
    }
    if (!parsed) return refuse(where, why, probe.wants_chain);
    rule r;
    r.where = where;
    // The phase decides which default applies; links run in their starter's phase.
    const int phase =
        rs.pending_chain >= 0 ? rs.rules[static_cast<size_t>(rs.pending_chain)].phase : probe.phase;
    const default_action &def = rs.defaults[phase];
    // Defaults are copied before the second pass so that nolog or t:none in the rule can override
    // them. A later SecDefaultAction does not reach rules already built.
    r.log = def.log;
    r.transforms = def.transforms;
    parse_actions(actions, &r, nullptr, &why);
    // Only a starter inherits a verdict, and a default of block is taken over as pass. A link that
    // names no verdict keeps DA_NONE.
    if (rs.pending_chain < 0 && r.disrupt == DA_NONE)
        r.disrupt = def.disrupt == DA_BLOCK ? uint8_t(DA_PASS) : def.disrupt;
    if (vars) {
        for (const std::string &item : split_targets(*vars)) {
            target t;
            if (!parse_target(item, &t)) {
                printf("{modsecurity} %s: unknown variable %s (no values)\n", where.c_str(),
                       item.c_str());
                // An unreadable item is left out and the others still apply, so one unknown
                // variable does not cost the whole rule.
                continue;
            }
            if (t.var == V_RESPONSE) r.response = true;
            if (t.exclude) r.has_exclusions = true;
            r.targets.push_back(t);
        }
        if (r.targets.empty()) r.targets.push_back(target{}); // nothing to inspect: never a match
        if (!parse_operator(dir, *oper, &r.oper, &why)) return refuse(where, why, r.wants_chain);
    } else {
        r.oper.kind = OP_UNCONDITIONAL;
    }
    // Numbered only now, when the defaults and the rule's own t: actions have both been applied.
    r.chain_id = intern_chain(r.transforms);
    add_rule(std::move(r));
    return 0;
}

// Tokens of one directive line: words, or double-quoted strings in which \" is a quote.
std::vector<std::string> tokens(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size()) break;
        std::string t;
        if (line[i] == '"' || line[i] == '\'') {
            const char q = line[i++];
            while (i < line.size() && line[i] != q) {
                // Only a backslash before the enclosing quote is removed; other escapes pass
                // through unchanged for the expression compiler. "\d+\"x" gives \d+"x.
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == q) {
                    t += q;
                    i += 2;
                    continue;
                }
                t += line[i++];
            }
            // Steps over the closing quote. If it is missing, i goes past the end and the outer
            // loop stops, with the rest of the line as the token.
            i++;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                t += line[i++];
        }
        out.push_back(t);
    }
    return out;
}

// Reaches only rules read so far. The links carry their starter's id but need no mark, as they are
// entered through the starter. Records are flagged, not erased, so that indices stay valid.
void remove_ids(int64_t lo, int64_t hi) {
    rule_set &rs = g_rules;
    for (rule &r : rs.rules)
        if (r.starter && r.id >= lo && r.id <= hi) r.removed = true;
}

void directive(const std::string &dir, const std::string &where, const std::string &line) {
    rule_set &rs = g_rules;
    std::vector<std::string> tk = tokens(line);
    if (tk.empty()) return;
    const std::string &d = tk[0];
    if (ieq(d, "SecRule")) {
        if (tk.size() < 3) {
            printf("{modsecurity} %s: SecRule without variables or operator\n", where.c_str());
            rs.refused++;
            return;
        }
        // A SecRule without actions gets an empty list, which leaves it with the defaults of phase
        // 2.
        build_rule(dir, where, &tk[1], &tk[2], tk.size() > 3 ? tk[3] : "");
    } else if (ieq(d, "SecAction")) {
        build_rule(dir, where, nullptr, nullptr, tk.size() > 1 ? tk[1] : "");
    } else if (ieq(d, "SecMarker")) {
        if (tk.size() < 2) return;
        const int m = static_cast<int>(rs.markers.size());
        rs.markers.push_back(tk[1]);
        // A marker goes into both programs at its place in the order, so a skipAfter in either
        // phase can find it. -1 - m keeps it apart from rule indices: marker 0 becomes -1, marker
        // 2 becomes -3.
        rs.phases[1].entries.push_back(-1 - m);
        rs.phases[2].entries.push_back(-1 - m);
    } else if (ieq(d, "SecDefaultAction")) {
        if (tk.size() < 2) return;
        rule probe;
        default_action def;
        std::string why;
        // If an action cannot be read, the phase keeps its earlier defaults instead of taking half
        // of the new ones.
        if (!parse_actions(tk[1], &probe, &def, &why)) return;
        if (probe.phase >= 1 && probe.phase <= 5) rs.defaults[probe.phase] = def;
    } else if (ieq(d, "SecRuleRemoveById")) {
        for (size_t i = 1; i < tk.size(); i++) {
            int64_t lo, hi;
            parse_range(tk[i], &lo, &hi);
            remove_ids(lo, hi);
        }
    } else if (ieq(d, "SecRuleRemoveByTag")) {
        for (size_t i = 1; i < tk.size(); i++)
            for (rule &r : rs.rules)
                for (const std::string &t : r.tags)
                    if (t == tk[i]) r.removed = true;
    } else if (ieq(d, "SecRuleUpdateTargetById") && tk.size() >= 3) {
        int64_t lo, hi;
        parse_range(tk[1], &lo, &hi);
        // Items are appended to the targets of starters already read, exclusions included; an
        // unreadable item is skipped. The directive has no effect on rules that follow it.
        for (const std::string &item : split_targets(tk[2])) {
            target t;
            if (!parse_target(item, &t)) continue;
            for (rule &r : rs.rules)
                if (r.starter && r.id >= lo && r.id <= hi) {
                    r.targets.push_back(t);
                    if (t.exclude) r.has_exclusions = true;
                }
        }
    }
    // Everything else (SecRuleEngine, SecComponentSignature, SecCollectionTimeout, request
    // body limits, audit log settings, ...) is a setting of ModSecurity's own and is ignored.
}

} // namespace

} // namespace secrule

using namespace secrule;

// Tells from the raw text, without parsing it, whether a file needs this engine. One construct is
// enough. The words are searched with exact case and anywhere in the text, comments included.
bool secrule_file_wanted(const char *text, size_t len) {
    const std::string s(text, len);
    // Constructs the first-match reader never knew: written for this engine.
    for (const char *w :
         {"setvar:", "SecAction", "SecMarker", "SecDefaultAction", "skipAfter:", "ctl:"})
        if (s.find(w) != std::string::npos) return true;
    // A transaction variable as a target: "TX:", "&TX:" or "|TX" at a word start.
    for (size_t i = s.find("TX"); i != std::string::npos; i = s.find("TX", i + 1)) {
        // The edges of the text count as spaces. "&TX:score" qualifies, while "CTX:" fails on the
        // character before and "TXT" on the one after.
        const char before = i ? s[i - 1] : ' ';
        const char after = i + 2 < s.size() ? s[i + 2] : ' ';
        if ((before == ' ' || before == '&' || before == '|' || before == '!' || before == '\t') &&
            (after == ':' || after == ' ' || after == '|'))
            return true;
    }
    return false;
}

// Joins continued lines into one directive each and runs them in order. Returns 0 even if rules
// were refused; those show in the rule set's counters. An open chain and the default actions carry
// over into the next text read.
int secrule_read_text(const char *dir, const char *name, const char *text, size_t len) {
    rule_set &rs = g_rules;
    rs.loaded = true;
    const std::string d = dir ? dir : "";
    std::string logical;
    int first_line = 0;
    int line_no = 0;
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        const size_t end = nl ? static_cast<size_t>(nl - text) : len;
        std::string line(text + pos, end - pos);
        // For a last line without a newline this is len + 1, which still ends the loop.
        pos = end + 1;
        line_no++;
        // The carriage return must go before the backslash test, or a continuation in a file with
        // CRLF endings would not be seen.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines and comments are skipped only between directives. Within a continued one, a
        // line starting with '#' is part of the text. Messages name the line where the directive
        // begins.
        if (logical.empty()) {
            size_t k = 0;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
                k++;
            if (k == line.size() || line[k] == '#') continue;
            first_line = line_no;
        }
        size_t e = line.size();
        while (e > 0 && (line[e - 1] == ' ' || line[e - 1] == '\t'))
            e--;
        if (e > 0 && line[e - 1] == '\\') {
            // The backslash and the blanks after it are dropped and nothing is put in their place.
            // Words stay apart only through a space before the backslash or the next line's
            // indentation.
            logical += line.substr(0, e - 1);
            continue;
        }
        logical += line;
        directive(d, std::string(name) + ":" + std::to_string(first_line), trim(logical));
        logical.clear();
    }
    // Text that ends on a continuation still holds an unfinished directive; it is run with what
    // was collected.
    if (!trim(logical).empty())
        directive(d, std::string(name) + ":" + std::to_string(first_line), trim(logical));
    return 0;
}

// dir is put before file as it is, so it has to end in a slash or be null. Returns -1 when the
// file cannot be opened, with the rule set unchanged.
int secrule_read_file(const char *dir, const char *file) {
    const std::string path = std::string(dir ? dir : "") + file;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    // The length is passed along, so a zero byte in the file does not cut the text short.
    return secrule_read_text(dir, file, text.data(), text.size());
}

// add_rule counts each starter before it can count it as a response rule, so this unsigned
// difference does not wrap below zero there. Links are not counted, and rules removed later still
// are.
size_t secrule_rule_count() {
    return g_rules.starters - g_rules.response_rules;
}
