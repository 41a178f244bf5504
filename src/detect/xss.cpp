// Cross-site-scripting detector.
//
// A reflected value can land in HTML text, inside a tag where attributes
// go, or inside an unquoted, single- or double-quoted attribute value that
// it may close. The detector reads the value the way a browser's tokenizer
// would from each of these states:
//  - tags: "<" followed by a tag name; names of tags that run or load script
//    or markup are flagged, as are comment/CDATA/processing-instruction
//    tricks;
//  - attributes: every "name=" in the value is an attribute in some state
//    (after a tag name, or after the value closed a quote or ended an
//    unquoted value); event handlers (on...), script URLs in URL-bearing
//    attributes and script in style are flagged;
//  - the value itself as a URL attribute value: a script scheme at its start.
// URLs are compared after entity decoding and after dropping the white space
// and control characters browsers ignore in them.
#include "detect/detect.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

inline unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
inline bool is_alpha(unsigned char c) {
    return (lower(c) >= 'a' && lower(c) <= 'z');
}
inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline bool is_html_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Lower-case equality of a byte run with a literal, ignoring NUL bytes in the
// run (some parsers drop them inside names).
bool name_is(const unsigned char *w, size_t n, const char *lit) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (w[i] == 0) continue;
        if (lit[k] == 0 || lower(w[i]) != static_cast<unsigned char>(lit[k])) return false;
        k++;
    }
    return lit[k] == 0;
}

bool name_in(const unsigned char *w, size_t n, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (name_is(w, n, list[i])) return true;
    return false;
}

// Tags that run script, load other documents or plug-ins, change the base of
// relative URLs, restyle the page or switch the parser into foreign content.
constexpr const char *kBadTags[] = {
    "script",  "iframe",   "frame",    "frameset", "object",  "embed",   "applet",
    "base",    "link",     "meta",     "style",    "svg",     "math",    "xml",
    "import",  "isindex",  "vmlframe", "layer",    "ilayer",  "bgsound", "portal",
    "handler", "listener", "animate",  "set",      "comment", "xmlns",
};

// Namespace prefixes of XML-ish and vendor markup ("<x:script>", "<v:rect>").
constexpr const char *kBadPrefixes[] = {"xsl", "v",     "t", "vml", "xml", "html",
                                        "svg", "xlink", "o", "x",   "w"};

// Attributes whose value is fetched or navigated to as a URL.
constexpr const char *kUrlAttrs[] = {
    "href",    "src",      "action", "formaction",  "data",     "codebase", "background",
    "dynsrc",  "lowsrc",   "poster", "xlink:href",  "code",     "archive",  "ping",
    "cite",    "longdesc", "usemap", "manifest",    "icon",     "datasrc",  "folder",
    "profile", "classid",  "srcset", "imagesrcset", "xml:base", "xmlns",    "from",
    "to",      "by",       "values", "content",
};

// Beginnings of event-handler names common to the browsers. Used where a
// name is not simply "on" + letters (odd characters glued to it).
constexpr const char *kHandlerPrefixes[] = {
    "onerror",
    "onload",
    "onclick",
    "onmouse",
    "onkey",
    "onfocus",
    "onblur",
    "onanimation",
    "ontransition",
    "onpointer",
    "ondrag",
    "ondrop",
    "onpage",
    "ontoggle",
    "onbegin",
    "onscroll",
    "onwheel",
    "oninput",
    "onchange",
    "onsubmit",
    "onselect",
    "oncontextmenu",
    "ondblclick",
    "onresize",
    "onunload",
    "onbefore",
    "onafter",
    "onhashchange",
    "onmessage",
    "onplay",
    "oncopy",
    "onpaste",
    "oncut",
    "ontouch",
    "onauxclick",
    "onstart",
    "onfinish",
    "onend",
    "onrepeat",
    "onactivate",
    "onreadystatechange",
    "onpropertychange",
    "onfilterchange",
    "onmove",
    "onformchange",
    "oninvalid",
    "onsearch",
    "onshow",
    "onpopstate",
    "onstorage",
    "oncanplay",
    "onseek",
    "onvolumechange",
    "onsuspend",
};

bool starts_with_handler(const unsigned char *w, size_t n) {
    for (const char *h : kHandlerPrefixes) {
        size_t m = std::strlen(h);
        if (n < m) continue;
        size_t i = 0;
        while (i < m && lower(w[i]) == static_cast<unsigned char>(h[i]))
            i++;
        if (i == m) return true;
    }
    return false;
}

// Is an attribute name an event handler? "on" + letters, or a known handler
// name at the start of a letter run inside an odd name ("x\x11onerror",
// "onload!#$").
bool handler_name(const unsigned char *name, size_t n) {
    if (n >= 5 && lower(name[0]) == 'o' && lower(name[1]) == 'n') {
        bool letters = true;
        for (size_t i = 2; i < n; i++)
            if (!is_alpha(name[i]) && name[i] != 0 && name[i] != '-' && name[i] != '_')
                letters = false;
        if (letters) return true;
    }
    for (size_t i = 0; i + 2 < n; i++)
        if ((i == 0 || !is_alpha(name[i - 1])) && lower(name[i]) == 'o' &&
            starts_with_handler(name + i, n - i))
            return true;
    return false;
}

// Decoder of an attribute or URL value: entities decoded, characters a
// browser ignores in URLs dropped, lower-cased. Produces bytes on demand.
struct UrlChars {
    const unsigned char *s;
    size_t end;
    size_t p;
    bool started = false;

    // Named character references that matter for schemes and CSS.
    static int named(const unsigned char *w, size_t n) {
        struct E {
            const char *n;
            int c;
        };
        static constexpr E kE[] = {
            {"colon", ':'},  {"tab", '\t'},   {"newline", '\n'}, {"lpar", '('},  {"rpar", ')'},
            {"sol", '/'},    {"bsol", '\\'},  {"period", '.'},   {"comma", ','}, {"amp", '&'},
            {"quot", '"'},   {"apos", '\''},  {"lt", '<'},       {"gt", '>'},    {"nbsp", 0xA0},
            {"semi", ';'},   {"equals", '='}, {"num", '#'},      {"excl", '!'},  {"plus", '+'},
            {"lowbar", '_'}, {"hyphen", '-'}, {"dash", '-'},
        };
        for (const E &e : kE)
            if (name_is(w, n, e.n)) return e.c;
        return -1;
    }

    static int hexv(unsigned char c) {
        if (is_digit(c)) return c - '0';
        c = lower(c);
        return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    }

    // Next raw decoded character (entities decoded), or -1 at the end.
    int raw() {
        if (p >= end) return -1;
        unsigned char c = s[p++];
        if (c == '\\' && p + 2 < end && lower(s[p]) == 'x') {
            // \xHH as in a script string the value may also be reflected into.
            int h = hexv(s[p + 1]), l = hexv(s[p + 2]);
            if (h >= 0 && l >= 0) {
                p += 3;
                return h * 16 + l;
            }
        }
        if (c == '\\' && p + 4 < end && lower(s[p]) == 'u') {
            int a = hexv(s[p + 1]), b = hexv(s[p + 2]), d = hexv(s[p + 3]), e = hexv(s[p + 4]);
            if (a >= 0 && b >= 0 && d >= 0 && e >= 0) {
                p += 5;
                return ((a * 16 + b) * 16 + d) * 16 + e;
            }
        }
        if (c != '&' || p >= end) return c;
        size_t q = p;
        if (s[q] == '#') {
            q++;
            bool hex = q < end && lower(s[q]) == 'x';
            if (hex) q++;
            size_t digits = q;
            uint32_t v = 0;
            while (q < end && (hex ? (is_digit(s[q]) || (lower(s[q]) >= 'a' && lower(s[q]) <= 'f'))
                                   : is_digit(s[q]))) {
                unsigned d = is_digit(s[q]) ? s[q] - '0' : lower(s[q]) - 'a' + 10;
                if (v < 0x110000) v = v * (hex ? 16 : 10) + d;
                q++;
            }
            if (q == digits) return '&';
            if (q < end && s[q] == ';') q++;
            p = q;
            return v < 0x110000 ? static_cast<int>(v) : 0xFFFD;
        }
        while (q < end && q < p + 12 && is_alpha(s[q]))
            q++;
        int v = named(s + p, q - p);
        if (v < 0) return '&';
        if (q < end && s[q] == ';') q++;
        p = q;
        return v;
    }

    // Next significant character: control characters and white space, which
    // browsers strip from URLs, are skipped; letters lowered.
    int next() {
        for (int guard = 0; guard < 1 << 20; guard++) {
            int c = raw();
            if (c < 0) return -1;
            // Tab and line breaks are removed anywhere in a URL; other controls
            // and blanks only before it.
            if (c == '\t' || c == '\n' || c == '\r' || c == 0 || c == 0xAD) continue;
            if (!started && (c <= 0x20 || c == 0x7F || c == 0xA0)) continue;
            started = true;
            return c < 128 ? lower(static_cast<unsigned char>(c)) : c;
        }
        return -1;
    }
};

// Does the decoded text at the decoder's position start with a script
// scheme? data: is fine only for raster images.
bool script_scheme_at(UrlChars u) {
    char buf[24];
    int n = 0;
    while (n < static_cast<int>(sizeof buf)) {
        int c = u.next();
        if (c < 0) break;
        buf[n++] = static_cast<char>(c > 255 ? '?' : c);
        if (c == ':') break;
    }
    auto starts = [&](const char *lit) {
        size_t m = std::strlen(lit);
        return static_cast<size_t>(n) >= m && std::memcmp(buf, lit, m) == 0;
    };
    if (starts("javascript:") || starts("vbscript:") || starts("livescript:") ||
        starts("jscript:") || starts("mocha:") || starts("ecmascript:") || starts("vbs:") ||
        starts("mhtml:") || starts("ms-its:") || starts("jar:"))
        return true;
    if (starts("data:")) {
        char mt[16];
        int k = 0;
        while (k < static_cast<int>(sizeof mt)) {
            int c = u.next();
            if (c < 0 || c == ';' || c == ',') break;
            mt[k++] = static_cast<char>(c > 255 ? '?' : c);
        }
        auto mstarts = [&](const char *lit) {
            size_t m = std::strlen(lit);
            return static_cast<size_t>(k) >= m && std::memcmp(mt, lit, m) == 0;
        };
        bool raster = mstarts("image/png") || mstarts("image/gif") || mstarts("image/jpeg") ||
                      mstarts("image/jpg") || mstarts("image/webp") || mstarts("image/bmp") ||
                      mstarts("image/x-icon") || mstarts("image/avif");
        return !raster;
    }
    return false;
}

// A script scheme anywhere in the decoded value ("0;url=javascript:...",
// "feed:javascript:...") where it does not continue a word.
bool script_scheme_anywhere(const unsigned char *s, size_t len) {
    UrlChars u{s, len, 0, false};
    int prev = -1;
    for (int guard = 0; guard < 1 << 20 && u.p < u.end; guard++) {
        if (!(prev >= 0 && prev < 128 &&
              (is_alpha(static_cast<unsigned char>(prev)) ||
               is_digit(static_cast<unsigned char>(prev)))) &&
            script_scheme_at(u))
            return true;
        prev = u.raw();
        if (prev < 0) break;
    }
    return false;
}

// Script-ish punctuation in what follows a scheme ("alert(1)", "//%0a",
// "prompt`1`"); "JavaScript:basics" in prose has none.
bool code_follows(const unsigned char *s, size_t n) {
    for (size_t i = 0; i < n && i < 256; i++)
        if (std::strchr("(`%&/\\=;[", s[i]) && s[i] != 0) return true;
    return false;
}

// The script schemes themselves (not data:) followed by code, anywhere in
// the value: "&{javascript:alert(1)}", "ev:handler=\"javascript:...".
bool script_url_in_text(const unsigned char *s, size_t len) {
    static constexpr const char *kSchemes[] = {"javascript", "vbscript", "livescript"};
    for (size_t i = 0; i < len; i++) {
        unsigned char c = lower(s[i]);
        if (c != 'j' && c != 'v' && c != 'l') continue;
        if (i > 0 && (is_alpha(s[i - 1]) || is_digit(s[i - 1]))) continue;
        for (const char *sc : kSchemes) {
            size_t m = std::strlen(sc);
            if (i + m + 1 < len && name_is(s + i, m, sc)) {
                size_t k = i + m;
                while (k < len && k < i + m + 8 && (s[k] == '\t' || s[k] == '\n' || s[k] == '\r'))
                    k++;
                if (k + 1 < len && s[k] == ':' && !is_html_space(s[k + 1]) &&
                    code_follows(s + k + 1, len - k - 1))
                    return true;
            }
        }
    }
    return false;
}

// Script in CSS: expression(), script URLs, behaviors, bindings, imports.
// The text is decoded (entities, CSS escapes, comments dropped) and matched
// against a few needles as it streams.
bool css_has_script(const unsigned char *s, size_t len) {
    static constexpr const char *kNeedles[] = {
        "expression(", "javascript:", "vbscript:",   "behavior:", "-moz-binding",
        "@import",     "url(data:",   "livescript:", "binding:",  "behaviour:",
    };
    constexpr int kN = sizeof kNeedles / sizeof kNeedles[0];
    uint8_t state[kN] = {};
    UrlChars u{s, len, 0, false};
    int pending = -1;
    for (int guard = 0; guard < 1 << 22; guard++) {
        int c = pending >= 0 ? pending : u.next();
        pending = -1;
        if (c < 0) return false;
        if (c == '\\') { // CSS escape: \6a or \j
            int d = u.next();
            if (d < 0) return false;
            unsigned v = 0;
            int digits = 0;
            while (digits < 6 && d >= 0 &&
                   (is_digit(static_cast<unsigned char>(d)) || (d >= 'a' && d <= 'f'))) {
                v = v * 16 + (is_digit(static_cast<unsigned char>(d)) ? d - '0' : d - 'a' + 10);
                digits++;
                d = u.next();
            }
            if (digits) {
                pending = d;
                if (v == 0) continue; // "\0" between letters: dropped by old parsers
                c = v < 128 ? lower(static_cast<unsigned char>(v)) : '?';
            } else {
                c = d;
            }
        } else if (c == '/') { // comment
            int d = u.next();
            if (d == '*') {
                int prev = 0;
                for (int g = 0; g < 1 << 22; g++) {
                    int e = u.next();
                    if (e < 0) return false;
                    if (prev == '*' && e == '/') break;
                    prev = e;
                }
                continue;
            }
            pending = d;
        }
        for (int k = 0; k < kN; k++) {
            const char *nd = kNeedles[k];
            if (c == static_cast<unsigned char>(nd[state[k]])) {
                if (nd[++state[k]] == 0) return true;
            } else {
                state[k] = (c == static_cast<unsigned char>(nd[0])) ? 1 : 0;
            }
        }
    }
    return false;
}

bool is_name_stop(unsigned char c) {
    return is_html_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' ||
           c == '\'' || c == '`' || c == 0;
}

// One "name=value" found at the '=' at eq. Returns true when it is an event
// handler, a script URL in a URL attribute, script in style or an srcdoc
// document.
// Work already done on values of one input, so that chains like
// "href=href=href=..." cost linear time: unquoted values sharing a run end
// at the same place, and value contents are searched once.
struct ValueScan {
    size_t unquoted_from = 0, unquoted_end = 0; // last unquoted run [from, end)
    size_t searched_to = 0;                     // contents searched up to here
};

bool bad_attribute(const unsigned char *s, size_t len, size_t eq, ValueScan &vs) {
    // Name: the run of name characters before '=' (white space may separate
    // them).
    size_t e = eq;
    while (e > 0 && is_html_space(s[e - 1]))
        e--;
    size_t b = e;
    while (b > 0 && !is_name_stop(s[b - 1]) && e - b < 64)
        b--;
    if (b == e) return false;
    const unsigned char *name = s + b;
    size_t n = e - b;
    bool known_handler = false;
    for (size_t i = 0; i + 2 < n && !known_handler; i++)
        if ((i == 0 || !is_alpha(name[i - 1])) && lower(name[i]) == 'o')
            known_handler = starts_with_handler(name + i, n - i);
    if (known_handler) return true;
    if (name_is(name, n, "dataformatas")) return true; // IE data binding as HTML
    // xlink:href, xml:base etc. keep their prefix; "x:href" style vendor
    // prefixes are reduced to the local name.
    const unsigned char *local = name;
    size_t ln = n;
    for (size_t i = 0; i < n; i++)
        if (name[i] == ':') {
            local = name + i + 1;
            ln = n - i - 1;
        }
    bool handler = handler_name(name, n);
    bool style = name_is(name, n, "style");
    bool srcdoc = name_is(name, n, "srcdoc");
    bool url = name_in(name, n, kUrlAttrs, sizeof kUrlAttrs / sizeof kUrlAttrs[0]) ||
               name_in(local, ln, kUrlAttrs, sizeof kUrlAttrs / sizeof kUrlAttrs[0]);
    if (!handler && !style && !srcdoc && !url) return false;
    // Value: quoted or up to white space / '>'.
    size_t v = eq + 1;
    while (v < len && is_html_space(s[v]))
        v++;
    size_t ve;
    if (v < len && (s[v] == '"' || s[v] == '\'' || s[v] == '`')) {
        unsigned char q = s[v++];
        ve = v;
        while (ve < len && s[ve] != q)
            ve++;
    } else if (v >= vs.unquoted_from && v < vs.unquoted_end) {
        ve = vs.unquoted_end;
    } else {
        ve = v;
        while (ve < len && !is_html_space(s[ve]) && s[ve] != '>')
            ve++;
        vs.unquoted_from = v;
        vs.unquoted_end = ve;
    }
    // A URL is judged by its start; searches inside values skip what an
    // earlier value of this input already covered.
    if (url && script_scheme_at(UrlChars{s, ve, v, false})) return true;
    size_t from = v > vs.searched_to ? v : vs.searched_to;
    if (from >= ve) return false;
    vs.searched_to = ve;
    // Other "on..." names ("onxxx=alert(1)") when the value reads as code;
    // "onion=3" is no handler.
    if (handler) {
        for (size_t i = from; i < ve; i++)
            if (s[i] == '(' || s[i] == '`') return true;
    }
    if (style) return css_has_script(s + from, ve - from);
    if (srcdoc) {
        for (size_t i = from; i < ve; i++)
            if (s[i] == '<' || s[i] == '&') return true;
        return false;
    }
    return url && script_scheme_anywhere(s + from, ve - from);
}

// Attribute names of a tag, read forward as a browser does from after the
// tag name: a handler name flags even without a value ("<img src onerror",
// "<body onload!#$=...>").
bool tag_attributes_bad(const unsigned char *s, size_t len, size_t p) {
    for (int guard = 0; guard < 4096 && p < len; guard++) {
        while (p < len && (is_html_space(s[p]) || s[p] == '/'))
            p++;
        // '>' ends the tag; "<x" starts a tag of its own, read from there.
        if (p >= len || s[p] == '>' || (s[p] == '<' && p + 1 < len && is_alpha(s[p + 1])))
            return false;
        size_t b = p++;
        while (p < len && !is_html_space(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=')
            p++;
        if (starts_with_handler(s + b, p - b)) return true;
        size_t q = p;
        while (q < len && is_html_space(s[q]))
            q++;
        if (q < len && s[q] == '=') {
            if (handler_name(s + b, p - b)) return true; // <x onxxx=1>
            q++;
            while (q < len && is_html_space(s[q]))
                q++;
            if (q < len && (s[q] == '"' || s[q] == '\'' || s[q] == '`')) {
                unsigned char qt = s[q++];
                while (q < len && s[q] != qt)
                    q++;
                if (q < len) q++;
            } else {
                while (q < len && !is_html_space(s[q]) && s[q] != '>')
                    q++;
            }
            p = q;
        }
    }
    return false;
}

// "<" at lt: a tag (or markup declaration) whose name makes it dangerous.
bool bad_tag(const unsigned char *s, size_t len, size_t lt) {
    size_t p = lt + 1;
    if (p >= len) return false;
    if (s[p] == '!') {
        // <![CDATA[ ... and conditional comments <!--[if ...]> / <![if ...]>
        if (p + 1 < len && s[p + 1] == '[') return true;
        if (p + 4 < len && s[p + 1] == '-' && s[p + 2] == '-' &&
            (s[p + 3] == '[' || (s[p + 3] == '>')))
            return s[p + 3] == '[';
        // XML declarations that define entities or attributes.
        size_t q = p + 1;
        while (q < len && q < p + 12 && is_alpha(s[q]))
            q++;
        return name_is(s + p + 1, q - p - 1, "entity") ||
               name_is(s + p + 1, q - p - 1, "attlist") || name_is(s + p + 1, q - p - 1, "element");
    }
    if (s[p] == '?') { // <?xml-stylesheet ...>, <?import ...>
        size_t q = p + 1;
        while (q < len && q < p + 40 && !is_name_stop(s[q]))
            q++;
        return name_is(s + p + 1, q - p - 1, "xml-stylesheet") ||
               name_is(s + p + 1, q - p - 1, "import") || name_is(s + p + 1, q - p - 1, "xml");
    }
    bool closing = s[p] == '/'; // </script> ends a script block
    if (closing) p++;
    while (p < len && s[p] == 0)
        p++;
    if (p >= len || !is_alpha(s[p])) return false;
    size_t q = p;
    while (q < len && !is_html_space(s[q]) && s[q] != '/' && s[q] != '>' && q < p + 64)
        q++;
    const unsigned char *name = s + p;
    size_t n = q - p;
    if (name_in(name, n, kBadTags, sizeof kBadTags / sizeof kBadTags[0])) return true;
    if (!closing && tag_attributes_bad(s, len, q)) return true;
    for (size_t i = 1; i + 1 < n; i++)
        if (name[i] == ':') {
            if (name_in(name + i + 1, n - i - 1, kBadTags, sizeof kBadTags / sizeof kBadTags[0]))
                return true;
            return name_in(name, i, kBadPrefixes, sizeof kBadPrefixes / sizeof kBadPrefixes[0]) &&
                   is_alpha(name[i + 1]);
        }
    return false;
}

// "+ADw-script+AD4-": a UTF-7 "<" and a dangerous tag name after it.
bool utf7_tag(const unsigned char *s, size_t len, size_t p) {
    if (p < len && s[p] == '/') p++;
    size_t q = p;
    while (q < len && is_alpha(s[q]) && q < p + 16)
        q++;
    return name_in(s + p, q - p, kBadTags, sizeof kBadTags / sizeof kBadTags[0]);
}

// A dialog or eval taken as a value to call it under another name:
// "a=alert,a(1)", "_=eval,__=unescape". The '=' or ',' before it is at i.
bool js_sink_alias(const unsigned char *s, size_t len, size_t i) {
    static constexpr const char *kSinks[] = {"alert", "prompt", "confirm", "eval"};
    size_t b = i + 1;
    while (b < len && is_html_space(s[b]))
        b++;
    for (const char *k : kSinks) {
        size_t m = std::strlen(k);
        if (b + m >= len || !name_is(s + b, m, k)) continue;
        size_t a = b + m;
        while (a < len && is_html_space(s[a]))
            a++;
        if (a < len && (s[a] == ',' || s[a] == ';')) {
            // and a call follows somewhere after: "a(1)"
            for (size_t q = a; q + 1 < len && q < a + 256; q++)
                if (s[q] == '(' && q > 0 &&
                    (is_alpha(s[q - 1]) || s[q - 1] == '_' || s[q - 1] == '$'))
                    return true;
        }
    }
    return false;
}

// A value that breaks out of a script string and calls a dialog or eval:
// "'-alert(1)-'", "\";confirm('x')//", "alert(1)". The "(" is at i.
// A dialog or eval name ending right before position e, not inside a
// longer name.
bool sink_name_before(const unsigned char *s, size_t e) {
    static constexpr const char *kSinks[] = {"alert", "prompt", "confirm", "eval"};
    for (const char *k : kSinks) {
        size_t m = std::strlen(k);
        if (e < m || !name_is(s + e - m, m, k)) continue;
        size_t b = e - m;
        if (b == 0 ||
            !(is_alpha(s[b - 1]) || is_digit(s[b - 1]) || s[b - 1] == '_' || s[b - 1] == '.'))
            return true;
    }
    return false;
}

// "alert&#40;1&#41;": the call's parenthesis as a character reference, the
// way it is decoded inside an event-handler attribute. The '&' is at i.
bool js_entity_call(const unsigned char *s, size_t len, size_t i) {
    static constexpr const char *kParens[] = {"&#40", "&#x28", "&lpar;"};
    for (const char *pr : kParens) {
        size_t m = std::strlen(pr);
        if (i + m <= len && name_is(s + i, m, pr) && sink_name_before(s, i)) return true;
    }
    return false;
}

// "top['al'+'ert'](1)", "window[x](1)": a property of the global object
// called by a computed name. The '(' is at i, right after ']'.
bool js_global_bracket_call(const unsigned char *s, size_t i) {
    static constexpr const char *kGlobals[] = {"top",  "window",     "self",  "parent",
                                               "this", "globalThis", "frames"};
    if (i == 0 || s[i - 1] != ']') return false;
    size_t k = i - 1;
    int depth = 0;
    for (size_t g = 0; g < 256 && k > 0; g++, k--) {
        if (s[k] == ']')
            depth++;
        else if (s[k] == '[' && --depth == 0)
            break;
    }
    if (s[k] != '[' || depth != 0) return false;
    for (const char *gl : kGlobals) {
        size_t m = std::strlen(gl);
        if (k < m || !name_is(s + k - m, m, gl)) continue;
        size_t b = k - m;
        if (b == 0 ||
            !(is_alpha(s[b - 1]) || is_digit(s[b - 1]) || s[b - 1] == '_' || s[b - 1] == '.'))
            return true;
    }
    return false;
}

bool js_sink_call(const unsigned char *s, size_t len, size_t i) {
    static constexpr const char *kSinks[] = {"alert", "prompt", "confirm", "eval"};
    size_t e = i;
    for (const char *k : kSinks) {
        size_t m = std::strlen(k);
        if (e < m || !name_is(s + e - m, m, k)) continue;
        size_t b = e - m;
        // Not part of a longer name; what comes before is start, punctuation of
        // an expression, or a string end.
        if (b > 0 &&
            (is_alpha(s[b - 1]) || is_digit(s[b - 1]) || s[b - 1] == '_' || s[b - 1] == '.'))
            continue;
        // Arguments: up to the closing parenthesis, no blanks-only prose.
        size_t q = i + 1;
        int depth = 1;
        while (q < len && q < i + 512 && depth > 0) {
            if (s[q] == '(')
                depth++;
            else if (s[q] == ')')
                depth--;
            q++;
        }
        if (depth != 0) continue;
        // After the call: the end, or script punctuation ("alert(1)//",
        // "'-alert(1)-'"), not more prose ("alert(1) was shown").
        size_t a = q;
        while (a < len && is_html_space(s[a]))
            a++;
        if (a < len && !std::strchr(";/-+*'\"<)},`|&", s[a])) continue;
        if (b == 0) return true;
        unsigned char pc = s[b - 1];
        size_t pb = b - 1;
        while (pb > 0 && is_html_space(pc))
            pc = s[--pb];
        if (pc != 0 && std::strchr(";+-*/|&(),=:?!{}[]>`~^%", pc)) return true;
    }
    return false;
}

} // namespace

namespace {

// Bytes at which a reading can find anything apart from a UTF-7 "+ADw-": a scheme's ':',
// entities and escapes, tags, attributes, calls and the sink aliases after ',' or '='.
struct TriggerSet {
    bool on[256];
};
constexpr TriggerSet make_triggers(const char *set) {
    TriggerSet t{};
    for (size_t i = 0; set[i]; i++)
        t.on[static_cast<unsigned char>(set[i])] = true;
    return t;
}
constexpr TriggerSet kTriggers = make_triggers(":&\\<=(,");
// The bytes the per-byte pass of a reading acts on.
constexpr TriggerSet kPassBytes = make_triggers("<=+(&,");

bool has_trigger(const unsigned char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (kTriggers.on[s[i]]) return true;
    return false;
}

bool detect_xss_reading(const char *str, size_t len) {
    if (!str || len == 0) return false;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    // The value as the whole of a URL attribute value.
    // A scheme needs ':' (raw, or from an entity or escape).
    bool colon = std::memchr(s, ':', len) != nullptr;
    bool coded =
        colon || std::memchr(s, '&', len) != nullptr || std::memchr(s, '\\', len) != nullptr;
    if (coded && script_scheme_at(UrlChars{s, len, 0, false}) && code_follows(s, len)) return true;
    if (colon && script_url_in_text(s, len)) return true;
    ValueScan vs;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = s[i];
        if (!kPassBytes.on[c]) continue;
        if (c == '<') {
            if (bad_tag(s, len, i)) return true;
        } else if (c == '=') {
            if (bad_attribute(s, len, i, vs)) return true;
        } else if (c == '+' && i + 5 < len && std::memcmp(s + i, "+ADw-", 5) == 0) {
            // UTF-7 "<": read what follows as a tag name.
            if (utf7_tag(s, len, i + 5)) return true;
        } else if (c == '(') {
            if (js_sink_call(s, len, i) || js_global_bracket_call(s, i)) return true;
        } else if (c == '&') {
            if (js_entity_call(s, len, i)) return true;
        }
        if ((c == '=' || c == ',') && js_sink_alias(s, len, i)) return true;
    }
    return false;
}

// Without any of : & \ < = ( a value holds no scheme, entity, escape, tag, attribute or
// call, and a sink alias after ',' needs a call after it: both readings can only find a
// UTF-7 "<" (which the '+' reading lacks, having no '+').
constexpr TriggerSet kMarkup = make_triggers(":&\\<=(");

bool has_markup_byte(const char *s, size_t len) {
    if (len < 64) { // shorter than what makes six searches pay
        for (size_t i = 0; i < len; i++)
            if (kMarkup.on[static_cast<unsigned char>(s[i])]) return true;
        return false;
    }
    for (const char c : {':', '&', '\\', '<', '=', '('})
        if (std::memchr(s, c, len)) return true;
    return false;
}

// Each "+ADw-" followed by a dangerous tag name. Long form values are full of '+': there the
// whole "+ADw-" is searched for, not its first byte.
bool utf7_tag_anywhere(const unsigned char *s, size_t len) {
    const bool whole = len >= 256;
    for (size_t i = 0; i + 5 < len;) {
        const void *p =
            whole ? memmem(s + i, len - i, "+ADw-", 5) : std::memchr(s + i, '+', len - i);
        if (!p) return false;
        i = static_cast<size_t>(static_cast<const unsigned char *>(p) - s);
        if (i + 5 < len && std::memcmp(s + i, "+ADw-", 5) == 0 && utf7_tag(s, len, i + 5))
            return true;
        i++;
    }
    return false;
}

} // namespace

bool detect_xss(const char *str, size_t len) {
    if (str && len && !has_markup_byte(str, len))
        return utf7_tag_anywhere(reinterpret_cast<const unsigned char *>(str), len);
    return detect_xss_judged(str, len);
}

bool detect_xss_without_markup(const char *str, size_t len) {
    return str && len && utf7_tag_anywhere(reinterpret_cast<const unsigned char *>(str), len);
}

bool detect_xss_judged(const char *str, size_t len) {
    if (detect_xss_reading(str, len)) return true;
    // In query strings and form bodies the application reads '+' as a blank: judge that
    // reading too, as the backend will see it ("1+union+select").
    if (!str || len == 0 || std::memchr(str, '+', len) == nullptr) return false;
    // Blanks for '+' bring in no trigger byte, and without '+' there is no "+ADw-": a value
    // without any trigger reads the same way, clean.
    if (!has_trigger(reinterpret_cast<const unsigned char *>(str), len)) return false;
    char buf[DETECT_PLUS_READING_MAX];
    const size_t n = len < sizeof buf ? len : sizeof buf;
    for (size_t i = 0; i < n; i++)
        buf[i] = str[i] == '+' ? ' ' : str[i];
    return detect_xss_reading(buf, n);
}
