// SQL-injection detector: a small SQL lexer plus judgements on the token
// sequence.
//
// The value is read three times: as it is (it lands in a numeric context or
// starts a clause of its own), and as if a single or a double quote came
// before it (it lands inside a string literal that it then tries to close).
// Each reading is lexed into tokens and a handful of judgements look for the
// shapes an injection needs: a closed string or a value followed by a logical
// operator and a condition, UNION SELECT, a stacked statement, a comment that
// truncates the rest of the query, time and error based probes, clause probes
// (ORDER BY n, HAVING, ...). Single SQL words in prose do not form such
// shapes, so they pass.
#include "detect/detect.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DETECT_HAVE_WIDE_PASS 1
#else
#define DETECT_HAVE_WIDE_PASS 0
#endif
#ifdef QUORVEX_DETECT_TRACE
#include <cstdio>
#endif

namespace {

enum TokType : uint8_t {
    T_END,
    T_STR,   // string literal (closed or running to the end)
    T_NUM,   // numeric literal
    T_BARE,  // identifier or unknown word
    T_KW,    // keyword (see Kw)
    T_VAR,   // @x, @@x
    T_OP,    // arithmetic / bitwise / comparison operator
    T_LOGIC, // AND OR XOR && ||
    T_LP,
    T_RP,
    T_COMMA,
    T_SEMI,
    T_DOT,
    T_COMMENT, // -- # or an unterminated /* (runs to the end of line/value)
    T_OTHER,   // any other punctuation
    T_CUT,     // past the end of a window that cuts the value (never stored)
};

enum Kw : uint8_t {
    K_NONE,
    K_ALL,
    K_ALTER,
    K_ANALYSE,
    K_ANALYZE,
    K_AS,
    K_ASC,
    K_BEGIN,
    K_BETWEEN,
    K_BINARY,
    K_BY,
    K_CASE,
    K_COLLATE,
    K_CREATE,
    K_DATABASE,
    K_DECLARE,
    K_DELAY,
    K_DELETE,
    K_DESC,
    K_DISTINCT,
    K_DIV,
    K_DROP,
    K_DUMPFILE,
    K_ELSE,
    K_END,
    K_ESCAPE,
    K_EXEC,
    K_EXECUTE,
    K_EXISTS,
    K_FALSE,
    K_FROM,
    K_FUNCTION,
    K_GLOB,
    K_GRANT,
    K_GROUP,
    K_HAVING,
    K_IF,
    K_IN,
    K_INDEX,
    K_INSERT,
    K_INTO,
    K_IS,
    K_JOIN,
    K_LIKE,
    K_LIMIT,
    K_MOD,
    K_NOT,
    K_NULL,
    K_OFFSET,
    K_ORDER,
    K_OUTFILE,
    K_PROCEDURE,
    K_REGEXP,
    K_RLIKE,
    K_SCHEMA,
    K_SELECT,
    K_SET,
    K_SHUTDOWN,
    K_SIMILAR,
    K_SOUNDS,
    K_TABLE,
    K_THEN,
    K_TIME,
    K_TOP,
    K_TRUE,
    K_TRUNCATE,
    K_UNION,
    K_UPDATE,
    K_USER,
    K_VALUES,
    K_VIEW,
    K_WAITFOR,
    K_WHEN,
    K_WHERE,
    K_WITH,
    K_UNKNOWN,
    K_LOGICW,  // and / or / xor (lexed as T_LOGIC)
    K_PROBE,   // name of a probe function (lexed as T_BARE with F_PROBE)
    K_NILADIC, // function called without parentheses (current_user, ...)
    K_FUNC,    // built-in function name (lexed as T_BARE with F_FUNC)
};

struct KwEntry {
    const char *name;
    uint8_t id;
};

// Sorted by name for binary search (lower case).
constexpr KwEntry kKeywords[] = {
    {"all", K_ALL},
    {"alter", K_ALTER},
    {"analyse", K_ANALYSE},
    {"analyze", K_ANALYZE},
    {"and", K_LOGICW},
    {"as", K_AS},
    {"asc", K_ASC},
    {"begin", K_BEGIN},
    {"between", K_BETWEEN},
    {"binary", K_BINARY},
    {"by", K_BY},
    {"case", K_CASE},
    {"collate", K_COLLATE},
    {"create", K_CREATE},
    {"database", K_DATABASE},
    {"declare", K_DECLARE},
    {"delay", K_DELAY},
    {"delete", K_DELETE},
    {"desc", K_DESC},
    {"distinct", K_DISTINCT},
    {"div", K_DIV},
    {"drop", K_DROP},
    {"dumpfile", K_DUMPFILE},
    {"else", K_ELSE},
    {"end", K_END},
    {"escape", K_ESCAPE},
    {"exec", K_EXEC},
    {"execute", K_EXECUTE},
    {"exists", K_EXISTS},
    {"false", K_FALSE},
    {"from", K_FROM},
    {"function", K_FUNCTION},
    {"glob", K_GLOB},
    {"grant", K_GRANT},
    {"group", K_GROUP},
    {"having", K_HAVING},
    {"if", K_IF},
    {"ilike", K_LIKE},
    {"in", K_IN},
    {"index", K_INDEX},
    {"insert", K_INSERT},
    {"into", K_INTO},
    {"is", K_IS},
    {"join", K_JOIN},
    {"like", K_LIKE},
    {"limit", K_LIMIT},
    {"mod", K_MOD},
    {"not", K_NOT},
    {"null", K_NULL},
    {"offset", K_OFFSET},
    {"or", K_LOGICW},
    {"order", K_ORDER},
    {"outfile", K_OUTFILE},
    {"procedure", K_PROCEDURE},
    {"regexp", K_REGEXP},
    {"rlike", K_RLIKE},
    {"schema", K_SCHEMA},
    {"select", K_SELECT},
    {"set", K_SET},
    {"shutdown", K_SHUTDOWN},
    {"similar", K_SIMILAR},
    {"sounds", K_SOUNDS},
    {"table", K_TABLE},
    {"then", K_THEN},
    {"time", K_TIME},
    {"top", K_TOP},
    {"true", K_TRUE},
    {"truncate", K_TRUNCATE},
    {"union", K_UNION},
    {"update", K_UPDATE},
    {"user", K_USER},
    {"values", K_VALUES},
    {"view", K_VIEW},
    {"waitfor", K_WAITFOR},
    {"when", K_WHEN},
    {"where", K_WHERE},
    {"with", K_WITH},
    {"xor", K_LOGICW},
};

// Functions whose mere call in an expression position is a probe: they stall
// the server (time based) or push data into an error message (error based),
// or read files / run commands.
constexpr const char *kProbeFuncs[] = {
    // sorted
    "benchmark",
    "ctxsys",
    "dblink",
    "dbms_lock",
    "dbms_pipe",
    "drithsx",
    "extractvalue",
    "geometrycollection",
    "get_host_address",
    "gtid_subset",
    "json_keys",
    "linestring",
    "lo_import",
    "load_file",
    "make_set",
    "multilinestring",
    "multipoint",
    "multipolygon",
    "name_const",
    "pg_read_file",
    "pg_sleep",
    "polygon",
    "randomblob",
    "receive_message",
    "sleep",
    "sys_eval",
    "sys_exec",
    "updatexml",
    "utl_http",
    "utl_inaddr",
    "xp_cmdshell",
    "xp_dirtree",
    "xp_regread",
};

inline unsigned char lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

struct Tok {
    uint8_t type;
    uint8_t kw;    // keyword id for T_KW, logic/op detail otherwise
    uint8_t flags; // see F_*
    uint8_t pad;
    uint32_t pos;
    uint32_t len;
};

enum : uint8_t {
    F_CLOSED = 1,     // string: closing quote seen
    F_CMP = 2,        // operator: comparison
    F_PROBE = 4,      // bareword: name of a probe function
    F_LEAD = 8,       // string: the synthetic string of a quote context
    F_DIGITWORD = 16, // bareword starting with a digit ("5pm", "2nd")
    F_NILADIC = 32,   // bareword: a function called without parentheses
    F_FUNC = 64,      // bareword: a built-in function name
};

constexpr int kMaxTok = 192;
constexpr int kKeep = 48;  // tokens carried over when the window slides
constexpr int kEarly = 24; // tokens of the early look

// Character classes: 1 blank (NUL and NBSP count: engines skip them), 2 word.
struct CharClass {
    uint8_t c[256];
};
constexpr CharClass make_class() {
    CharClass k{};
    const int blanks[] = {' ', '\t', '\n', '\r', '\v', '\f', 0xA0, 0};
    for (int i : blanks)
        k.c[i] = 1;
    for (int i = 'a'; i <= 'z'; i++)
        k.c[i] = k.c[i - 32] = 2;
    for (int i = '0'; i <= '9'; i++)
        k.c[i] = 2;
    k.c[static_cast<int>('_')] = k.c[static_cast<int>('$')] = 2;
    for (int i = 0x80; i < 256; i++)
        if (i != 0xA0) k.c[i] = 2;
    return k;
}
constexpr CharClass kClass = make_class();

inline bool is_space(unsigned char c) {
    return kClass.c[c] == 1;
}
inline bool is_word(unsigned char c) {
    return kClass.c[c] == 2;
}
constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_xdigit(unsigned char c) {
    return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
}

bool word_eq(const unsigned char *w, size_t n, const char *lit) {
    size_t m = std::strlen(lit);
    if (n != m) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(w[i]) != static_cast<unsigned char>(lit[i])) return false;
    return true;
}

// Functions SQL calls without parentheses: as operands they read like calls.
constexpr const char *kNiladic[] = {
    "current_user",   "session_user",      "system_user",    "current_role",
    "current_schema", "current_date",      "current_time",   "utc_date",
    "utc_time",       "current_timestamp", "localtimestamp",
};

// Built-in functions of the common dialects: called even with blanks before
// the parenthesis ("cos ( 1)"), unlike unknown words ("mlock (228)").
constexpr const char *kFunctions[] = {
    "abs",          "acos",
    "ascii",        "asin",
    "atan",         "bin",
    "bit_length",   "cast",
    "ceil",         "ceiling",
    "char",         "char_length",
    "chr",          "coalesce",
    "concat",       "concat_ws",
    "conv",         "convert",
    "cos",          "cot",
    "count",        "crc32",
    "db_name",      "decode",
    "degrees",      "elt",
    "encode",       "exp",
    "extract",      "field",
    "find_in_set",  "floor",
    "greatest",     "group_concat",
    "hex",          "ifnull",
    "iif",          "instr",
    "isnull",       "lcase",
    "least",        "left",
    "length",       "ln",
    "locate",       "log",
    "lower",        "lpad",
    "ltrim",        "max",
    "md5",          "mid",
    "min",          "nullif",
    "oct",          "ord",
    "pi",           "position",
    "pow",          "power",
    "quote",        "radians",
    "rand",         "repeat",
    "replace",      "reverse",
    "right",        "round",
    "rpad",         "rtrim",
    "sha1",         "sha2",
    "sign",         "sin",
    "soundex",      "space",
    "sqrt",         "str",
    "strcmp",       "substr",
    "substring",    "substring_index",
    "sum",          "sysdate",
    "tan",          "trim",
    "ucase",        "unhex",
    "upper",        "user_name",
    "uuid",         "version",
    "object_name",  "schema_name",
    "suser_name",   "is_srvrolemember",
    "has_dbaccess", "to_char",
    "nvl",          "rownum",
    "now",
};

// Keywords and probe names in one open-addressing hash table built at
// compile time; a lookup lowers the word once and compares one or two slots.
constexpr size_t kSlots = 512;
constexpr size_t kMaxWord = 20;

struct Slot {
    char name[kMaxWord];
    uint8_t len;
    uint8_t id;
};

constexpr uint32_t word_hash(const char *w, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(w[i])) * 16777619u;
    return h;
}

constexpr size_t cstr_len(const char *c) {
    size_t n = 0;
    while (c[n])
        n++;
    return n;
}

struct WordTable {
    Slot slot[kSlots];
    constexpr void add(const char *name, uint8_t id) {
        size_t n = cstr_len(name);
        size_t h = word_hash(name, n) % kSlots;
        while (slot[h].len != 0)
            h = (h + 1) % kSlots;
        for (size_t i = 0; i < n; i++)
            slot[h].name[i] = name[i];
        slot[h].len = static_cast<uint8_t>(n);
        slot[h].id = id;
    }
};

constexpr WordTable build_words() {
    WordTable t{};
    for (const KwEntry &e : kKeywords)
        t.add(e.name, e.id);
    for (const char *f : kProbeFuncs)
        t.add(f, K_PROBE);
    for (const char *f : kNiladic)
        t.add(f, K_NILADIC);
    for (const char *f : kFunctions)
        t.add(f, K_FUNC);
    return t;
}

constexpr WordTable kWords = build_words();

// Lengths of table words by their first letter and the class of their second byte (a
// letter, or 26 for anything else; bit n: some word of length n), so most prose words are
// rejected without hashing.
struct LenMask {
    uint32_t m[26][27];
};
constexpr unsigned second_class(unsigned char c) {
    const unsigned char l = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    return (l >= 'a' && l <= 'z') ? static_cast<unsigned>(l - 'a') : 26u;
}
constexpr LenMask build_len_mask() {
    LenMask k{};
    for (const Slot &sl : kWords.slot)
        if (sl.len >= 2 && sl.name[0] >= 'a' && sl.name[0] <= 'z')
            k.m[sl.name[0] - 'a'][second_class(static_cast<unsigned char>(sl.name[1]))] |=
                1u << sl.len;
    return k;
}
constexpr LenMask kLenMask = build_len_mask();

// Keyword id (K_LOGICW, K_PROBE or a keyword) of a word, K_NONE otherwise.
uint8_t classify_word(const unsigned char *w, size_t n) {
    if (n < 2 || n >= kMaxWord) return K_NONE;
    unsigned char f = lower(w[0]);
    if (f < 'a' || f > 'z' || !(kLenMask.m[f - 'a'][second_class(w[1])] & (1u << n))) return K_NONE;
    // Lowered and hashed in one pass (word_hash of the lowered word).
    char buf[kMaxWord];
    uint32_t hv = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = lower(w[i]);
        buf[i] = static_cast<char>(c);
        hv = (hv ^ c) * 16777619u;
    }
    size_t h = hv % kSlots;
    for (size_t k = 0; k < kSlots; k++) {
        const Slot &sl = kWords.slot[h];
        if (sl.len == 0) return K_NONE;
        if (sl.len == n && std::memcmp(sl.name, buf, n) == 0) return sl.id;
        h = (h + 1) % kSlots;
    }
    return K_NONE;
}

// Plain values: no reading of them can be judged an injection, which their bytes and words
// show in one pass, so ordinary text skips lexing and judging. Every shape Judge::run
// accepts needs one of the following:
//  - a quote or backtick (strings and the quoted readings), '(' (calls, groups,
//    subqueries), ';' (stacked statements), '#', "--" or "/*" (comments; also the only
//    way to the second reading), "@@" (system variables: probes) or a backslash (\N);
//  - a word that opens a shape by itself: SELECT, UNION, INSERT, DELETE, EXEC, EXECUTE,
//    DECLARE, SHUTDOWN, CASE, EXISTS, TRUE, FALSE, BETWEEN, OUTFILE, DUMPFILE, ANALYSE,
//    ANALYZE, a probe function or a function called without parentheses;
//  - ORDER or GROUP with BY ("order by 3"); LIMIT with a digit ("1 limit 1");
//  - a comparison (= < > !, LIKE and its kin, IS with NULL or UNKNOWN) with what judges a
//    condition: a logical operator (AND, OR, XOR, & or |), WHERE, HAVING, IF, or UPDATE
//    with SET.
// Without quotes, parentheses, comments and calls, the rest of the judgements (tautologies
// after a value, clause probes, statements at the start) have nothing to hold on to.
// Words are the lexer's word runs; in a run that starts with a digit the lexer may split a
// word off after a digit ("1union", "0x1funion", "1e5union"), so each such tail is looked
// up too. The reading with '+' as a blank adds no byte and joins no words, so a plain value
// is plain in it as well.
enum : uint32_t {
    P_HARD = 1u << 0,
    P_DIGIT = 1u << 1,
    P_CMP = 1u << 2,
    P_LOGIC = 1u << 3,
    P_COND = 1u << 4, // WHERE, HAVING, IF
    P_UPDATE = 1u << 5,
    P_SET = 1u << 6,
    P_ORDER = 1u << 7, // ORDER, GROUP
    P_BY = 1u << 8,
    P_LIMIT = 1u << 9,
    P_IS = 1u << 10,
    P_NULL = 1u << 11, // NULL, UNKNOWN
    // Not for the verdict: what the pass tells the XSS detector.
    P_MARKUP = 1u << 12, // one of : & < = ( and the backslash (the last two also P_HARD)
};

struct PlainFlags {
    uint32_t kw[256];
};
constexpr PlainFlags make_plain_flags() {
    PlainFlags f{};
    for (uint8_t k : {K_SELECT, K_UNION, K_INSERT, K_DELETE, K_EXEC, K_EXECUTE, K_DECLARE,
                      K_SHUTDOWN, K_CASE, K_EXISTS, K_TRUE, K_FALSE, K_BETWEEN, K_OUTFILE,
                      K_DUMPFILE, K_ANALYSE, K_ANALYZE, K_PROBE, K_NILADIC})
        f.kw[k] = P_HARD;
    for (uint8_t k : {K_LIKE, K_RLIKE, K_REGEXP, K_GLOB, K_SOUNDS, K_SIMILAR})
        f.kw[k] = P_CMP;
    f.kw[K_LOGICW] = P_LOGIC;
    f.kw[K_WHERE] = f.kw[K_HAVING] = f.kw[K_IF] = P_COND;
    f.kw[K_UPDATE] = P_UPDATE;
    f.kw[K_SET] = P_SET;
    f.kw[K_ORDER] = f.kw[K_GROUP] = P_ORDER;
    f.kw[K_BY] = P_BY;
    f.kw[K_LIMIT] = P_LIMIT;
    f.kw[K_IS] = P_IS;
    f.kw[K_NULL] = P_NULL;
    return f;
}
constexpr PlainFlags kPlainFlags = make_plain_flags();

// What a byte contributes outside words: 0 nothing, else a P_* flag, or one of the
// pair checks below.
enum : uint8_t {
    B_NONE,
    B_WORD,
    B_HARD,
    B_CMP,
    B_CMP_MARKUP, // < =
    B_LOGIC,
    B_AMP, // & (logic and markup)
    B_COLON,
    B_DASH,
    B_SLASH,
    B_AT
};
struct PlainBytes {
    uint8_t c[256];
};
constexpr PlainBytes make_plain_bytes() {
    PlainBytes b{};
    for (int i = 0; i < 256; i++)
        if (kClass.c[i] == 2) b.c[i] = B_WORD;
    for (unsigned char c : {'\'', '"', '`', '(', ';', '#', '\\'})
        b.c[c] = B_HARD;
    for (unsigned char c : {'>', '!'})
        b.c[c] = B_CMP;
    b.c[static_cast<unsigned char>('<')] = b.c[static_cast<unsigned char>('=')] = B_CMP_MARKUP;
    b.c[static_cast<unsigned char>('|')] = B_LOGIC;
    b.c[static_cast<unsigned char>('&')] = B_AMP;
    b.c[static_cast<unsigned char>(':')] = B_COLON;
    b.c[static_cast<unsigned char>('-')] = B_DASH;
    b.c[static_cast<unsigned char>('/')] = B_SLASH;
    b.c[static_cast<unsigned char>('@')] = B_AT;
    return b;
}
constexpr PlainBytes kPlainBytes = make_plain_bytes();

// Letters (either case) to 0..25, every other byte to 26.
struct LetterIndex {
    uint8_t c[256];
};
constexpr LetterIndex make_letter_index() {
    LetterIndex k{};
    for (int i = 0; i < 256; i++)
        k.c[i] = static_cast<uint8_t>(second_class(static_cast<unsigned char>(i)));
    return k;
}
constexpr LetterIndex kLetter = make_letter_index();

// Words with a flag by length (kMaxWord and over: none), first letter (26: not a letter,
// none) and the class of their last byte (bit n: some such word), so that most words need
// no look-up.
struct PlainWordMask {
    uint32_t m[kMaxWord + 1][27];
};
constexpr PlainWordMask build_plain_word_mask() {
    PlainWordMask k{};
    for (const Slot &sl : kWords.slot)
        if (sl.len >= 2 && kPlainFlags.kw[sl.id] && sl.name[0] >= 'a' && sl.name[0] <= 'z')
            k.m[sl.len][sl.name[0] - 'a'] |=
                1u << second_class(static_cast<unsigned char>(sl.name[sl.len - 1]));
    k.m[7]['u' - 'a'] |= 1u << second_class('n'); // "unknown"
    return k;
}
constexpr PlainWordMask kPlainWordMask = build_plain_word_mask();

inline bool may_have_flags(const unsigned char *w, size_t n) {
    const uint32_t row = kPlainWordMask.m[n < kMaxWord ? n : kMaxWord][kLetter.c[w[0]]];
    return (row >> kLetter.c[w[n - 1]]) & 1;
}

// The table words with flags (and "unknown"), by first letter and within it by length: few
// enough per letter and length to be compared one by one, without hashing.
struct FlagWord {
    char name[kMaxWord];
    uint8_t len;
    uint32_t flags;
};
constexpr size_t kFlagWordsMax = 256;
struct FlagWords {
    FlagWord w[kFlagWordsMax];
    uint16_t start[27]; // words of letter l: w[start[l], start[l + 1])
    // words of letter l and length n (2 <= n < kMaxWord): w[at[l][n], at[l][n + 1])
    uint16_t at[26][kMaxWord + 1];
};
constexpr FlagWords make_flag_words() {
    FlagWords t{};
    size_t k = 0;
    for (unsigned l = 0; l < 26; l++) {
        t.start[l] = static_cast<uint16_t>(k);
        for (size_t n = 0; n <= kMaxWord; n++) {
            t.at[l][n] = static_cast<uint16_t>(k);
            if (n < 2 || n >= kMaxWord) continue;
            bool unknown = false;
            for (const Slot &sl : kWords.slot) {
                if (sl.len != n || sl.name[0] != static_cast<char>('a' + l)) continue;
                uint32_t f = kPlainFlags.kw[sl.id];
                const bool is_unknown = sl.len == 7 && sl.name[1] == 'n' && sl.name[2] == 'k' &&
                                        sl.name[3] == 'n' && sl.name[4] == 'o' &&
                                        sl.name[5] == 'w' && sl.name[6] == 'n';
                if (is_unknown) {
                    f |= P_NULL;
                    unknown = true;
                }
                if (!f) continue;
                t.w[k] = FlagWord{{}, sl.len, f};
                for (size_t i = 0; i < sl.len; i++)
                    t.w[k].name[i] = sl.name[i];
                k++;
            }
            if (l == 'u' - 'a' && n == 7 && !unknown) {
                t.w[k] = FlagWord{{'u', 'n', 'k', 'n', 'o', 'w', 'n'}, 7, P_NULL};
                k++;
            }
        }
    }
    t.start[26] = static_cast<uint16_t>(k);
    return t;
}
constexpr FlagWords kFlagWords = make_flag_words();

// The letter pairs the flagged words start with, for the wide pass's filter of words: second
// letters fall into eight groups (group[l], one bit), and lead[l] holds the groups of the
// letters that follow first letter l in some flagged word. A word whose first two bytes
// are no such pair cannot have flags (a superset: pairs of one group share a bit).
struct LeadPairs {
    uint8_t lead[32];
    uint8_t group[32];
    bool all_letters; // every flagged word's second byte is a letter
    // For the byte shuffles: letters 0-15 and 16-31 of each, in both 16-byte lanes.
    alignas(32) uint8_t lanes[4][32]; // lead low, lead high, group low, group high
};
constexpr LeadPairs make_lead_pairs() {
    LeadPairs t{};
    t.all_letters = true;
    for (unsigned l = 0; l < 26; l++)
        t.group[l] = static_cast<uint8_t>(1u << (l & 7));
    for (unsigned l = 0; l < 26; l++)
        for (unsigned k = kFlagWords.start[l]; k < kFlagWords.start[l + 1]; k++) {
            const unsigned second = kLetter.c[static_cast<unsigned char>(kFlagWords.w[k].name[1])];
            if (second >= 26)
                t.all_letters = false;
            else
                t.lead[l] = static_cast<uint8_t>(t.lead[l] | t.group[second]);
        }
    for (unsigned i = 0; i < 32; i++) {
        t.lanes[0][i] = t.lead[i % 16];
        t.lanes[1][i] = t.lead[16 + i % 16];
        t.lanes[2][i] = t.group[i % 16];
        t.lanes[3][i] = t.group[16 + i % 16];
    }
    return t;
}
constexpr LeadPairs kLeadPairs = make_lead_pairs();
static_assert(kLeadPairs.all_letters, "the word filter reads the second byte as a letter");

// kPlainFlags of the word's keyword id, and P_NULL for "unknown".
uint32_t flags_of(const unsigned char *w, size_t n) {
    const unsigned l = kLetter.c[w[0]];
    if (l >= 26 || n < 2 || n >= kMaxWord) return 0;
    const unsigned char last = lower(w[n - 1]);
    for (unsigned k = kFlagWords.at[l][n]; k < kFlagWords.at[l][n + 1]; k++) {
        const FlagWord &fw = kFlagWords.w[k];
        if (static_cast<unsigned char>(fw.name[n - 1]) != last) continue;
        size_t i = 1;
        while (i < n - 1 && lower(w[i]) == static_cast<unsigned char>(fw.name[i]))
            i++;
        if (i >= n - 1) return fw.flags;
    }
    return 0;
}

// A word run starting with a digit, and the words the lexer may split off it.
uint32_t digit_run_flags(const unsigned char *w, size_t n) {
    uint32_t f = P_DIGIT;
    size_t i = 1;
    while (i < n && is_digit(w[i])) // no word is split off inside the digits
        i++;
    for (; i < n; i++)
        if (!is_digit(w[i]) && is_xdigit(w[i - 1]) && may_have_flags(w + i, n - i))
            f |= flags_of(w + i, n - i);
    return f;
}

// Whether a value with these flags (those of all its bytes and words) is plain.
bool plain_flags(uint32_t f) {
    if (f & P_HARD) return false;
    if ((f & P_ORDER) && (f & P_BY)) return false;
    if ((f & P_LIMIT) && (f & P_DIGIT)) return false;
    const bool cmp = (f & P_CMP) || ((f & P_IS) && (f & P_NULL));
    return !(cmp && (f & (P_LOGIC | P_COND) || ((f & P_UPDATE) && (f & P_SET))));
}

bool sqli_plain_value(const unsigned char *s, size_t len) {
    uint32_t f = 0;
    const unsigned char *p = s, *const end = s + len;
    while (p < end) {
        switch (kPlainBytes.c[*p]) {
        case B_NONE:
            p++;
            continue;
        case B_WORD: {
            const unsigned char *b = p++;
            while (p < end && is_word(*p))
                p++;
            const size_t n = static_cast<size_t>(p - b);
            if (is_digit(*b))
                f |= digit_run_flags(b, n);
            else if (may_have_flags(b, n))
                f |= flags_of(b, n);
            if (f & P_HARD) return false;
            continue;
        }
        case B_HARD:
            return false;
        case B_CMP:
            f |= P_CMP;
            break;
        case B_CMP_MARKUP:
            f |= P_CMP | P_MARKUP;
            break;
        case B_LOGIC:
            f |= P_LOGIC;
            break;
        case B_AMP:
            f |= P_LOGIC | P_MARKUP;
            break;
        case B_COLON:
            f |= P_MARKUP;
            break;
        case B_DASH:
            if (p + 1 < end && p[1] == '-') return false;
            break;
        case B_SLASH:
            if (p + 1 < end && p[1] == '*') return false;
            break;
        case B_AT:
            if (p + 1 < end && p[1] == '@') return false;
            break;
        }
        p++;
    }
    return plain_flags(f);
}

// The one pass for both detectors (detect_one_pass). It finds the same flags as
// sqli_plain_value, in another order: first the bytes outside words, 64 at a time from
// byte masks, then the words. The flags only accumulate, so the order does not change the
// answer. On the way it notes what the rule evaluation and the XSS detector ask of a value:
// bytes from 0x80 up, markup bytes, "+A" (the start of a UTF-7 "<") and the ASCII bytes
// outside words.
enum : uint32_t {
    P_PAIR = 1u << 14, // - / @: plain unless the next byte doubles it into a comment or "@@"
};
struct PassBytes {
    uint32_t f[256];
    unsigned char pair[256]; // the byte that makes a pair with this one
};
constexpr PassBytes make_pass_bytes() {
    PassBytes b{};
    for (unsigned char c : {'\'', '"', '`', ';', '#'})
        b.f[c] = P_HARD;
    b.f[static_cast<unsigned char>('(')] = b.f[static_cast<unsigned char>('\\')] =
        P_HARD | P_MARKUP;
    b.f[static_cast<unsigned char>('>')] = b.f[static_cast<unsigned char>('!')] = P_CMP;
    b.f[static_cast<unsigned char>('<')] = b.f[static_cast<unsigned char>('=')] = P_CMP | P_MARKUP;
    b.f[static_cast<unsigned char>('|')] = P_LOGIC;
    b.f[static_cast<unsigned char>('&')] = P_LOGIC | P_MARKUP;
    b.f[static_cast<unsigned char>(':')] = P_MARKUP;
    b.f[static_cast<unsigned char>('-')] = b.f[static_cast<unsigned char>('/')] =
        b.f[static_cast<unsigned char>('@')] = P_PAIR;
    b.pair[static_cast<unsigned char>('-')] = '-';
    b.pair[static_cast<unsigned char>('/')] = '*';
    b.pair[static_cast<unsigned char>('@')] = '@';
    return b;
}
constexpr PassBytes kPassBytes = make_pass_bytes();

// The flags of the word s[b, e).
inline uint32_t word_flags(const unsigned char *s, size_t b, size_t e) {
    const unsigned char *w = s + b;
    const size_t n = e - b;
    if (is_digit(*w)) return digit_run_flags(w, n);
    return may_have_flags(w, n) ? flags_of(w, n) : 0;
}

#define DETECT_PASS_WIDE 0
#include "detect/value_pass.h"
#undef DETECT_PASS_WIDE

#if DETECT_HAVE_WIDE_PASS
// The same pass for CPUs with AVX2 and BMI (chosen at run time).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,lzcnt,popcnt"))),                \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,lzcnt,popcnt")
#endif
namespace wide {
#define DETECT_PASS_WIDE 1
#include "detect/value_pass.h"
#undef DETECT_PASS_WIDE
} // namespace wide
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

using pass_fn = void (*)(const unsigned char *, size_t, detect_pass *);
pass_fn choose_pass() {
#if DETECT_HAVE_WIDE_PASS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
        return wide::one_pass;
#endif
    return one_pass;
}

// Lexer over one reading of the value. Restartable at any token start.
struct Lexer {
    const unsigned char *s;
    size_t len;
    size_t p;
    int vcomment;           // open /*! version comments whose body is lexed as SQL
    bool drop_mid_comments; // line comments ended by a line break are blanks

    // Lex a string body starting after its opening quote q at p.
    void string_body(unsigned char q, Tok &t, bool backslash = true) {
        while (p < len) {
            unsigned char c = s[p];
            if (c == '\\' && q != '`' && backslash) {
                p += 2;
                continue;
            }
            if (c == q) {
                if (p + 1 < len && s[p + 1] == q) { // doubled quote
                    p += 2;
                    continue;
                }
                p++;
                t.flags |= F_CLOSED;
                return;
            }
            p++;
        }
        if (p > len) p = len;
    }

    bool next(Tok &t) {
        for (;;) {
            {
                size_t q = p; // local index: the member would be stored per byte
                while (q < len && is_space(s[q]))
                    q++;
                p = q;
            }
            if (p >= len) return false;
            // Closed block comments are white space; /*! bodies are SQL.
            if (s[p] == '/' && p + 1 < len && s[p + 1] == '*') {
                if (p + 2 < len && s[p + 2] == '!') {
                    p += 3;
                    for (int k = 0; k < 6 && p < len && is_digit(s[p]); k++)
                        p++;
                    vcomment++;
                    continue;
                }
                const unsigned char *e = nullptr;
                for (size_t q = p + 2; q + 1 < len; q++)
                    if (s[q] == '*' && s[q + 1] == '/') {
                        e = s + q;
                        break;
                    }
                if (!e) {
                    t = Tok{T_COMMENT,
                            0,
                            0,
                            0,
                            static_cast<uint32_t>(p),
                            static_cast<uint32_t>(len - p)};
                    p = len;
                    return true;
                }
                p = static_cast<size_t>(e - s) + 2;
                continue;
            }
            if (drop_mid_comments &&
                (s[p] == '#' || (s[p] == '-' && p + 1 < len && s[p + 1] == '-'))) {
                size_t q = p;
                while (q < len && s[q] != '\n')
                    q++;
                if (q < len) { // ended by a line break: a blank
                    p = q;
                    continue;
                }
            }
            if (vcomment > 0 && s[p] == '*' && p + 1 < len && s[p + 1] == '/') {
                vcomment--;
                p += 2;
                continue;
            }
            break;
        }
        size_t st = p;
        unsigned char c = s[p];
        t = Tok{T_OTHER, 0, 0, 0, static_cast<uint32_t>(st), 1};
        auto done = [&](uint8_t type) {
            t.type = type;
            t.len = static_cast<uint32_t>(p - st);
            return true;
        };
        // Line comments.
        if (c == '#' || (c == '-' && p + 1 < len && s[p + 1] == '-')) {
            while (p < len && s[p] != '\n')
                p++;
            return done(T_COMMENT);
        }
        if (c == '\'' || c == '"') {
            p++;
            string_body(c, t);
            return done(T_STR);
        }
        if (c == '\\' && p + 1 < len && s[p + 1] == 'N' && (p + 2 >= len || !is_word(s[p + 2]))) {
            p += 2; // MySQL's \N is NULL
            t.kw = K_NULL;
            return done(T_KW);
        }
        if (c == '[') { // [name] as in T-SQL; a lone '[' is punctuation
            size_t q = p + 1;
            while (q < len && q < p + 130 && s[q] != ']' && s[q] != '[' && s[q] != '\n')
                q++;
            if (q < len && s[q] == ']' && q > p + 1) {
                p = q + 1;
                return done(T_BARE);
            }
        }
        if (c == '`') {
            p++;
            string_body(c, t);
            t.flags = 0;
            return done(T_BARE);
        }
        if (is_digit(c) || (c == '.' && p + 1 < len && is_digit(s[p + 1]))) {
            if (c == '0' && p + 2 < len && (lower(s[p + 1]) == 'x' || lower(s[p + 1]) == 'b') &&
                is_xdigit(s[p + 2])) {
                p += 2;
                while (p < len && is_xdigit(s[p]))
                    p++;
            } else {
                while (p < len && is_digit(s[p]))
                    p++;
                if (p < len && s[p] == '.') {
                    p++;
                    while (p < len && is_digit(s[p]))
                        p++;
                }
                if (p + 1 < len && lower(s[p]) == 'e' &&
                    (is_digit(s[p + 1]) ||
                     ((s[p + 1] == '+' || s[p + 1] == '-') && p + 2 < len && is_digit(s[p + 2])))) {
                    p += 2;
                    while (p < len && is_digit(s[p]))
                        p++;
                }
            }
            // "5pm", "2nd": a word, not a number followed by a word (except after
            // a decimal point or exponent, where SQL really splits them).
            if (p < len && is_word(s[p]) && s[p] != '.') {
                bool plain = true;
                for (size_t q = st; q < p; q++)
                    if (!is_digit(s[q])) plain = false;
                size_t q = p;
                while (q < len && is_word(s[q]))
                    q++;
                // "1or 1=1", "1union select": a number glued to a keyword splits
                // the way SQL engines lex it.
                const unsigned char *w = s + p;
                size_t wn = q - p;
                bool glued_kw = classify_word(w, wn) != K_NONE;
                if (plain && !glued_kw) {
                    p = q;
                    t.flags |= F_DIGITWORD;
                    return done(T_BARE);
                }
            }
            // "5% off": a percentage in prose, not a modulo.
            if (p + 1 < len && s[p] == '%' && is_space(s[p + 1]))
                p++;
            else if (p + 1 == len && s[p] == '%')
                p++;
            return done(T_NUM);
        }
        if (is_word(c)) {
            {
                size_t q = p;
                while (q < len && is_word(s[q]))
                    q++;
                p = q;
            }
            size_t n = p - st;
            // Prefixed strings: N'..', X'..', B'..', E'..', _utf8'..'
            if (p < len && s[p] == '\'' &&
                (n == 1 ? (lower(c) == 'n' || lower(c) == 'x' || lower(c) == 'b' ||
                           lower(c) == 'e' || lower(c) == 'q')
                        : c == '_')) {
                p++;
                string_body('\'', t);
                return done(T_STR);
            }
            const unsigned char *w = s + st;
            uint8_t k = classify_word(w, n);
            if (k == K_LOGICW) return done(T_LOGIC);
            if (k == K_PROBE) {
                t.flags |= F_PROBE;
                return done(T_BARE);
            }
            if (k == K_NILADIC || k == K_FUNC) {
                t.flags |= (k == K_NILADIC) ? F_NILADIC : F_FUNC;
                return done(T_BARE);
            }
            if (k != K_NONE) {
                t.kw = k;
                if (k == K_LIKE || k == K_RLIKE || k == K_REGEXP || k == K_GLOB || k == K_SOUNDS ||
                    k == K_SIMILAR)
                    t.flags |= F_CMP;
                return done(T_KW);
            }
            return done(T_BARE);
        }
        p++;
        switch (c) {
        case '(':
            return done(T_LP);
        case ')':
            return done(T_RP);
        case ',':
            return done(T_COMMA);
        case ';':
            return done(T_SEMI);
        case '.':
            return done(T_DOT);
        case '@': {
            if (p < len && s[p] == '@') p++;
            if (p < len && (s[p] == '\'' || s[p] == '"' || s[p] == '`')) {
                unsigned char q = s[p++];
                string_body(q, t);
                t.flags = 0;
            } else {
                // T-SQL names may hold '#' too ("declare @# int").
                while (p < len && (is_word(s[p]) || s[p] == '#'))
                    p++;
            }
            if (p - st <= 2 && (p - st == 1 || s[st + 1] == '@')) {
                if (p - st == 1) return done(T_OTHER);
            }
            return done(T_VAR);
        }
        case '&':
            if (p < len && s[p] == '&') {
                p++;
                return done(T_LOGIC);
            }
            return done(T_OP);
        case '|':
            if (p < len && s[p] == '|') {
                p++;
                return done(T_LOGIC);
            }
            return done(T_OP);
        case '=':
            t.flags |= F_CMP;
            if (p < len && s[p] == '=') p++;
            return done(T_OP);
        case '<':
            t.flags |= F_CMP;
            if (p < len && (s[p] == '=' || s[p] == '>')) p++;
            if (p < len && s[p] == '>' && s[p - 1] == '=') p++;
            if (p < len && s[p] == '<') {
                p++;
                t.flags = 0;
            }
            return done(T_OP);
        case '>':
            t.flags |= F_CMP;
            if (p < len && s[p] == '=')
                p++;
            else if (p < len && s[p] == '>') {
                p++;
                t.flags = 0;
            }
            return done(T_OP);
        case '!':
            if (p < len && s[p] == '=') {
                p++;
                t.flags |= F_CMP;
            } else if (p < len && (s[p] == '<' || s[p] == '>')) {
                p++;
                t.flags |= F_CMP;
            }
            return done(T_OP);
        case ':':
            if (p < len && s[p] == '=') {
                p++;
                return done(T_OP);
            }
            return done(T_OTHER);
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
        case '^':
        case '~':
            return done(T_OP);
        default:
            return done(T_OTHER);
        }
    }
};

// One window of tokens of one reading and the judgements over it.
struct Judge {
    const unsigned char *s;
    bool prose_quote;         // the leading quote reads as an opening quote in prose
    bool obfuscated;          // second reading with line comments inside the value dropped
    unsigned char lead_quote; // quote assumed before the value, 0 when read as is
    bool cut;                 // the window ends before the value does
    Tok t[kMaxTok];
    int n;

    // Past the last token: the end of the value, or, when the window was cut
    // with more of the value to come, a token no rule takes for an end.
    uint8_t ty(int i) const {
        if (i >= 0 && i < n) return t[i].type;
        return static_cast<uint8_t>((cut && i >= n) ? T_CUT : T_END);
    }
    bool kw(int i, uint8_t k) const { return ty(i) == T_KW && t[i].kw == k; }
    bool word(int i, const char *w) const {
        return (ty(i) == T_BARE || ty(i) == T_KW) && word_eq(s + t[i].pos, t[i].len, w);
    }
    bool cmp_at(int i) const { return (ty(i) == T_OP || ty(i) == T_KW) && (t[i].flags & F_CMP); }
    bool closed_str(int i) const { return ty(i) == T_STR && (t[i].flags & F_CLOSED); }

    // A call of a server information function among tokens [b, end):
    // version(), user(), database(), current_user(), @@version, ...
    bool info_inside(int b, int end) const {
        for (int k = b; k < end && k < n; k++) {
            if (ty(k) == T_VAR && t[k].len > 2 && s[t[k].pos + 1] == '@') return true;
            if ((ty(k) == T_BARE || ty(k) == T_KW) && ty(k + 1) == T_LP && adjacent(k) &&
                (word(k, "version") || kw(k, K_USER) || kw(k, K_DATABASE) || kw(k, K_SCHEMA) ||
                 word(k, "current_user") || word(k, "session_user") || word(k, "system_user") ||
                 word(k, "connection_id") || word(k, "db_name") || word(k, "user_name")))
                return true;
        }
        return false;
    }

    // "\"--with-x\"": a blank leading string and a comment that closes the
    // quote again is a quoted option, not a cut-off query.
    bool quoted_option(int i) const {
        if (ty(i - 1) != T_STR || i != 1) return false;
        for (uint32_t k = 0; k + 1 < t[0].len; k++)
            if (!is_space(s[k])) return false;
        for (uint32_t k = t[i].pos; k < t[i].pos + t[i].len; k++)
            if (s[k] == lead_quote) return true;
        return false;
    }

    // Tokens j and j+1 touch, or only comments lie between them: "f(" is a
    // call, "word (aside)" in prose is not.
    bool adjacent(int j) const {
        if (j + 1 >= n) return false;
        uint32_t a = t[j].pos + t[j].len, b = t[j + 1].pos;
        for (uint32_t k = a; k < b; k++)
            if (!is_space(s[k])) return true;
        return a == b;
    }

    // Skip a balanced parenthesised group starting at the '(' at i; returns the
    // index after the matching ')' or n when it runs to the end.
    int skip_group(int i) const {
        int depth = 0;
        for (int j = i; j < n; j++) {
            if (t[j].type == T_LP)
                depth++;
            else if (t[j].type == T_RP && --depth == 0)
                return j + 1;
        }
        return n;
    }

    // What an operand or expression turned out to be.
    struct Expr {
        int end;      // index after it, -1 when nothing parsed
        bool literal; // number, string, null/true/false
        bool call;    // function call or subquery
        bool subquery;
        bool cmp;        // holds a comparison
        bool strong_cmp; // a comparison not between two plain words
        bool logic;      // holds a logical operator
        bool probe;      // calls a probe function or reads a system variable
        bool info;       // calls a server information function (version(), user(), ...)
    };

    // Operand: unary operators, then literal, variable, name, call, group,
    // CASE ... END.
    int operand(int i, Expr &e) const {
        int guard = 0;
        while ((ty(i) == T_OP && !(t[i].flags & F_CMP) &&
                (s[t[i].pos] == '-' || s[t[i].pos] == '+' || s[t[i].pos] == '!' ||
                 s[t[i].pos] == '~')) ||
               kw(i, K_NOT) || kw(i, K_BINARY) || kw(i, K_EXISTS)) {
            if (kw(i, K_EXISTS)) e.call = true;
            if (++guard > 16) return -1;
            i++;
        }
        switch (ty(i)) {
        case T_NUM:
        case T_STR:
            e.literal = true;
            return i + 1;
        case T_VAR:
            e.call = e.call || (t[i].len > 2 && s[t[i].pos + 1] == '@');
            e.probe = e.probe || (t[i].len > 2 && s[t[i].pos + 1] == '@');
            e.literal = true;
            return i + 1;
        case T_LP: {
            int k = i + 1;
            while (ty(k) == T_LP)
                k++;
            if (kw(k, K_SELECT)) {
                e.call = e.subquery = true;
                return skip_group(i);
            }
            Expr in{};
            int j = cond(i + 1, in, 0);
            if (j < 0) return -1;
            e.literal = e.literal || in.literal;
            e.probe = e.probe || in.probe;
            e.info = e.info || in.info;
            e.call = e.call || in.call;
            e.cmp = e.cmp || in.cmp;
            e.strong_cmp = e.strong_cmp || in.strong_cmp;
            if (ty(j) == T_COMMA) { // row value (1,2)
                return skip_group(i);
            }
            if (ty(j) == T_RP) return j + 1;
            if (ty(j) == T_END || ty(j) == T_COMMENT) return j;
            return -1;
        }
        case T_KW:
            if (ty(i + 1) == T_DOT && (ty(i + 2) == T_BARE || ty(i + 2) == T_KW))
                return i + 3; // table.column
            if (kw(i, K_NULL) || kw(i, K_TRUE) || kw(i, K_FALSE)) {
                e.literal = true;
                return i + 1;
            }
            if (kw(i, K_CASE)) {
                e.call = true;
                for (int j = i + 1; j < n && j < i + 64; j++)
                    if (kw(j, K_END)) return j + 1;
                return n;
            }
            if (kw(i, K_SELECT)) { // bare subquery after an operator
                e.call = e.subquery = true;
                return n;
            }
            if (ty(i + 1) == T_LP && adjacent(i)) { // IF(...), CHAR-like keyword calls
                e.call = true;
                int end = skip_group(i + 1);
                e.info = e.info || info_inside(i, end);
                return end;
            }
            if (kw(i, K_USER) || kw(i, K_DATABASE) || kw(i, K_SCHEMA)) return i + 1;
            return -1;
        case T_BARE: {
            int j = i;
            if (t[i].flags & (F_PROBE | F_NILADIC)) e.call = true;
            if (t[i].flags & F_PROBE) e.probe = true;
            while (ty(j + 1) == T_DOT && (ty(j + 2) == T_BARE || ty(j + 2) == T_KW))
                j += 2;
            if (ty(j + 1) == T_LP && (adjacent(j) || (t[j].flags & (F_FUNC | F_PROBE)))) {
                e.call = true;
                int end = skip_group(j + 1);
                e.info = e.info || info_inside(j, end);
                return end;
            }
            if (t[i].flags & F_DIGITWORD) return -1;
            return j + 1;
        }
        default:
            return -1;
        }
    }

    // Expression: operands joined by arithmetic and comparison operators (no
    // logical operators: the caller decides what a condition is).
    int expr(int i, Expr &e, int depth) const {
        if (depth > 8) return -1;
        Expr a{};
        int j = operand(i, a);
        if (j < 0) return -1;
        e.literal |= a.literal;
        e.probe |= a.probe;
        e.info |= a.info;
        e.call |= a.call;
        e.subquery |= a.subquery;
        e.cmp |= a.cmp;
        e.strong_cmp |= a.strong_cmp;
        int prev_start = i;
        bool prev_plain = !a.literal && !a.call && !a.cmp;
        for (int guard = 0; guard < 32; guard++) {
            // PostgreSQL cast: expr::type
            if (ty(j) == T_OTHER && s[t[j].pos] == ':' && ty(j + 1) == T_OTHER &&
                s[t[j + 1].pos] == ':' && (ty(j + 2) == T_BARE || ty(j + 2) == T_KW)) {
                j += 3;
                continue;
            }
            bool is_cmp = cmp_at(j);
            int k = j;
            if (kw(k, K_NOT) && (cmp_at(k + 1) || kw(k + 1, K_IN) || kw(k + 1, K_BETWEEN))) k++;
            if (kw(k, K_SOUNDS) && kw(k + 1, K_LIKE)) k++;
            if (kw(k, K_SIMILAR) && word(k + 1, "to")) k++;
            if (kw(k, K_IS)) {
                // IS [NOT] NULL / TRUE / FALSE / UNKNOWN only.
                k++;
                if (kw(k, K_NOT)) k++;
                if (!(kw(k, K_NULL) || kw(k, K_TRUE) || kw(k, K_FALSE) || word(k, "unknown")))
                    return j;
                e.cmp = e.strong_cmp = true;
                j = k + 1;
                prev_start = k;
                prev_plain = false;
                continue;
            }
            if (kw(k, K_IN) && ty(k + 1) != T_LP) return j; // "in case", "in pngget.c"
            if (kw(k, K_IN) || kw(k, K_BETWEEN)) {
                is_cmp = true;
            } else if (ty(k) == T_OP || kw(k, K_DIV) || kw(k, K_MOD) || kw(k, K_COLLATE) ||
                       cmp_at(k)) {
                is_cmp = is_cmp || cmp_at(k);
            } else {
                return j;
            }
            bool between = kw(k, K_BETWEEN);
            k++;
            // Operators may chain unary signs: "= -1", "=+!1".
            Expr b{};
            int m = operand(k, b);
            if (m < 0) return -1;
            if (between && ty(m) == T_LOGIC) {
                Expr c{};
                m = operand(m + 1, c);
                if (m < 0) return -1;
            }
            bool b_plain = !b.literal && !b.call && !b.cmp;
            if (is_cmp) {
                e.cmp = true;
                bool same_words = prev_plain && b_plain && ty(prev_start) == T_BARE &&
                                  ty(k) == T_BARE && t[prev_start].len == t[k].len &&
                                  std::memcmp(s + t[prev_start].pos, s + t[k].pos, t[k].len) == 0;
                if (!(prev_plain && b_plain) || same_words) e.strong_cmp = true;
            }
            e.literal |= b.literal;
            e.probe |= b.probe;
            e.info |= b.info;
            e.call |= b.call;
            e.subquery |= b.subquery;
            prev_start = k;
            prev_plain = b_plain;
            j = m;
        }
        return j;
    }

    // Condition: expressions joined by logical operators.
    int cond(int i, Expr &e, int depth) const {
        int j = expr(i, e, depth + 1);
        for (int guard = 0; j >= 0 && ty(j) == T_LOGIC && guard < 32; guard++) {
            e.logic = true;
            j = expr(j + 1, e, depth + 1);
        }
        return j;
    }

    // Tokens that may follow a condition in an injected query.
    bool tail_ok(int i) const {
        switch (ty(i)) {
        case T_END:
        case T_COMMENT:
        case T_LOGIC:
        case T_RP:
        case T_SEMI:
            return true;
        case T_STR:
            if (t[i].flags & F_CLOSED) return ty(i + 1) == T_END;
            // An open string at the end is closed by the query's own quote,
            // which is the leading quote's kind ("' or 'a'='a").
            return !lead_quote || s[t[i].pos] == lead_quote ||
                   (t[i].len > 1 && s[t[i].pos + 1] == lead_quote);
        case T_KW:
            return kw(i, K_UNION) || ((kw(i, K_ORDER) || kw(i, K_GROUP)) && kw(i + 1, K_BY)) ||
                   kw(i, K_LIMIT) || kw(i, K_HAVING) || kw(i, K_INTO) || kw(i, K_PROCEDURE) ||
                   kw(i, K_THEN) || kw(i, K_ELSE) || kw(i, K_END) || kw(i, K_WHEN) ||
                   kw(i, K_FROM) || kw(i, K_WAITFOR) || kw(i, K_OFFSET);
        default:
            return false;
        }
    }

    // A select list after SELECT at i: 0 prose, 1 plausible SQL of plain
    // words ("select name"), 2 clearly SQL (literals, calls, variables, '*',
    // FROM a table, a trailing comment).
    int select_strength(int i) const {
        int j = i + 1;
        int strong = 0;
        while (kw(j, K_ALL) || kw(j, K_DISTINCT))
            j++;
        if (kw(j, K_TOP)) j += 2;
        if (ty(j) == T_END) return 1;
        if (ty(j) == T_COMMENT) return 1;
        for (int item = 0; item < n; item++) {
            if (ty(j) == T_OP && s[t[j].pos] == '*') {
                j++;
                strong = 1;
            } else {
                Expr e{};
                int m = expr(j, e, 0);
                if (m < 0) return 0;
                if (e.literal || e.call || e.cmp) strong = 1;
                j = m;
                if (kw(j, K_AS)) j++;
                if (ty(j) == T_BARE || (ty(j) == T_STR && (t[j].flags & F_CLOSED))) {
                    if (!e.literal && !e.call && !e.cmp && ty(j - 1) != T_KW) {
                        // "select the best option": a name and an alias are fine, a
                        // third word is prose.
                        if (ty(j + 1) == T_BARE) return 0;
                    }
                    j++;
                }
            }
            if (ty(j) == T_COMMA) {
                j++;
                if (ty(j) == T_END) return 2; // "union select 1,2,"
                continue;
            }
            switch (ty(j)) {
            case T_END:
            case T_SEMI:
            case T_RP:
            case T_LOGIC:
                return 1 + strong;
            case T_COMMENT:
                return 1 + strong;
            case T_STR:
                return (t[j].flags & F_CLOSED) ? 0 : 1 + strong;
            case T_KW:
                if (kw(j, K_FROM)) return from_ok(j + 1) ? 2 : (strong ? 1 + strong : 0);
                if (kw(j, K_INTO) || kw(j, K_UNION) || kw(j, K_LIMIT) || kw(j, K_WHERE) ||
                    kw(j, K_ORDER) || kw(j, K_GROUP) || kw(j, K_HAVING) || kw(j, K_PROCEDURE) ||
                    kw(j, K_WHEN) || kw(j, K_THEN) || kw(j, K_ELSE) || kw(j, K_END))
                    return 1 + strong;
                return 0;
            default:
                return 0;
            }
        }
        return 0;
    }
    bool select_ok(int i) const { return select_strength(i) > 0; }

    // Words after SELECT that read as a sentence ("select the best one").
    bool select_prose(int i) const {
        int j = i + 1;
        return ty(j) == T_BARE && ty(j + 1) == T_BARE &&
               (ty(j + 2) == T_BARE || ty(j + 2) == T_END);
    }

    // The first item after SELECT is a literal, '*', a variable, a call or a
    // group: SQL even when the rest of the list is mangled.
    bool select_starts_sql(int i) const {
        int j = i + 1;
        while (kw(j, K_ALL) || kw(j, K_DISTINCT))
            j++;
        if (kw(j, K_TOP)) return true;
        switch (ty(j)) {
        case T_NUM:
        case T_STR:
        case T_VAR:
        case T_LP:
            return true;
        case T_OP:
            return s[t[j].pos] == '*' || s[t[j].pos] == '-';
        case T_KW:
            return kw(j, K_NULL) || kw(j, K_CASE) || ty(j + 1) == T_LP;
        case T_BARE:
            return ty(j + 1) == T_LP || ty(j + 1) == T_COMMA ||
                   (ty(j + 1) == T_DOT && ty(j + 2) == T_OP);
        default:
            return false;
        }
    }

    // FROM table [alias] followed by what may follow a table in a query.
    bool from_ok(int j) const {
        if (ty(j) == T_LP) return true;
        if (ty(j) != T_BARE && !kw(j, K_USER)) return false; // "from user" is a table too
        j++;
        for (int g = 0; g < 8 && ty(j) == T_DOT; g++) { // db.schema.table, master..x
            j++;
            if (ty(j) == T_BARE || ty(j) == T_KW) j++;
        }
        if (kw(j, K_AS)) j++;
        if (ty(j) == T_BARE) j++;
        switch (ty(j)) {
        case T_END:
        case T_SEMI:
        case T_COMMENT:
        case T_COMMA:
        case T_RP:
            return true;
        case T_KW:
            return kw(j, K_WHERE) || kw(j, K_UNION) || kw(j, K_LIMIT) || kw(j, K_ORDER) ||
                   kw(j, K_GROUP) || kw(j, K_JOIN) || kw(j, K_INTO) || kw(j, K_HAVING) ||
                   kw(j, K_PROCEDURE);
        default:
            return false;
        }
    }

    // A value just ended at i-1: a literal, a name, ')' or the start.
    bool after_value(int i) const {
        if (i == 0) return true;
        switch (ty(i - 1)) {
        case T_STR:
        case T_NUM:
        case T_RP:
        case T_VAR:
            return true;
        case T_BARE:
            return true;
        case T_KW:
            return kw(i - 1, K_NULL) || kw(i - 1, K_TRUE) || kw(i - 1, K_FALSE);
        default:
            return false;
        }
    }

    // Start of the reading, maybe after closing parentheses only.
    bool lead_then(int i) const {
        int j = i - 1;
        while (j >= 0 && ty(j) == T_RP)
            j--;
        return j < 0 || (j == 0 && (t[0].flags & F_LEAD));
    }

    // End of a statement: nothing more, ';' or a comment.
    bool stmt_end(int i) const { return ty(i) == T_END || ty(i) == T_SEMI || ty(i) == T_COMMENT; }

    bool sys_proc_name(int i) const {
        if (ty(i) != T_BARE || t[i].len < 3) return false;
        const unsigned char *w = s + t[i].pos;
        return ((lower(w[0]) == 'x' || lower(w[0]) == 's') && lower(w[1]) == 'p' && w[2] == '_') ||
               word(i, "master") || word(i, "sys") || word(i, "dbo");
    }

    // A statement starting at i. strict: the value itself starts here (no ';'
    // before it), so only forms that never occur in prose count.
    bool stacked_statement(int i, bool strict) const {
        if (kw(i, K_SELECT)) return select_strength(i) == 2 || select_starts_sql(i);
        if (kw(i, K_DROP) || kw(i, K_CREATE) || kw(i, K_ALTER) || kw(i, K_TRUNCATE)) {
            bool obj = kw(i + 1, K_TABLE) || kw(i + 1, K_DATABASE) || kw(i + 1, K_USER) ||
                       kw(i + 1, K_VIEW) || kw(i + 1, K_PROCEDURE) || kw(i + 1, K_FUNCTION) ||
                       kw(i + 1, K_INDEX) || kw(i + 1, K_SCHEMA) || word(i + 1, "login");
            if (kw(i, K_TRUNCATE) && !obj) return !strict && ty(i + 1) == T_BARE && stmt_end(i + 2);
            if (!obj) return false;
            if (!strict) return true;
            // "drop table users;" / "drop table x--": a name and an end.
            int j = i + 2;
            if (kw(j, K_IF)) j += kw(j + 1, K_NOT) ? 3 : 2;
            if (ty(j) != T_BARE) return kw(i, K_CREATE) && ty(j) == T_BARE;
            j++;
            while (ty(j) == T_DOT && ty(j + 1) == T_BARE)
                j += 2;
            return ty(j) == T_SEMI || ty(j) == T_COMMENT || (kw(i, K_CREATE) && ty(j) == T_LP);
        }
        if (kw(i, K_INSERT))
            return kw(i + 1, K_INTO)
                       ? ty(i + 2) == T_BARE && (!strict || ty(i + 3) == T_LP ||
                                                 kw(i + 3, K_VALUES) || kw(i + 3, K_SELECT))
                       : !strict && ty(i + 1) == T_BARE && ty(i + 2) != T_BARE;
        if (kw(i, K_DELETE)) {
            int j = i + 1;
            if (!strict) // DELETE LOW_PRIORITY QUICK IGNORE FROM
                while (j < i + 4 && ty(j) == T_BARE)
                    j++;
            return kw(j, K_FROM) && ty(j + 1) == T_BARE &&
                   (!strict || stmt_end(j + 2) || kw(j + 2, K_WHERE));
        }
        if (word(i, "load"))
            return !strict && (kw(i + 1, K_DATABASE) || word(i + 1, "data") || word(i + 1, "xml"));
        if (word(i, "use"))
            return !strict && ty(i + 1) == T_BARE &&
                   (ty(i + 2) == T_SEMI || ty(i + 2) == T_COMMENT || kw(i + 2, K_EXEC) ||
                    kw(i + 2, K_SELECT));
        if (kw(i, K_UPDATE))
            return ty(i + 1) == T_BARE && kw(i + 2, K_SET) &&
                   (ty(i + 3) == T_BARE || ty(i + 3) == T_VAR) && cmp_at(i + 4);
        if (kw(i, K_EXEC) || kw(i, K_EXECUTE))
            return sys_proc_name(i + 1) || ty(i + 1) == T_VAR ||
                   (ty(i + 1) == T_LP && (ty(i + 2) == T_VAR || ty(i + 2) == T_STR)) || // exec(@q)
                   (!strict && (ty(i + 1) == T_BARE || ty(i + 1) == T_LP));
        if (kw(i, K_DECLARE))
            return ty(i + 1) == T_VAR && (ty(i + 2) == T_BARE || kw(i + 2, K_TABLE));
        if (kw(i, K_SET))
            return ty(i + 1) == T_VAR || (!strict && ty(i + 1) == T_BARE && cmp_at(i + 2));
        if (kw(i, K_SHUTDOWN))
            return ty(i + 1) == T_END || ty(i + 1) == T_COMMENT || kw(i + 1, K_WITH) ||
                   ty(i + 1) == T_SEMI;
        if (kw(i, K_WAITFOR))
            return (kw(i + 1, K_DELAY) || kw(i + 1, K_TIME)) && (!strict || ty(i + 2) == T_STR);
        if (!strict && kw(i, K_IF) &&
            (kw(i + 1, K_EXISTS) || (kw(i + 1, K_NOT) && kw(i + 2, K_EXISTS))))
            return true; // "; if exists (select ..."
        if (!strict && word(i, "while")) {
            Expr e{};
            int m = expr(i + 1, e, 0);
            return m > 0 && e.strong_cmp; // "; while 1=1 shutdown"
        }
        if (kw(i, K_IF)) {
            // IF (cond) statement / IF cond statement
            Expr e{};
            int m = expr(i + 1, e, 0);
            if (m <= 0) return false;
            // "; if((1=1),...)", "; if exists(": a condition or the function form.
            if (!strict && (e.cmp || e.subquery || (ty(i + 1) == T_LP && adjacent(i)))) return true;
            if (!e.cmp) return false;
            if (kw(m, K_THEN)) m++;
            if (kw(m, K_BEGIN)) m++;
            return !kw(m, K_IF) && stacked_statement(m, false);
        }
        if (kw(i, K_BEGIN) || kw(i, K_GRANT))
            return !strict && ty(i + 1) != T_END && ty(i + 1) != T_BARE;
        if (word(i, "copy"))
            return ty(i + 1) == T_BARE && (kw(i + 2, K_FROM) || word(i + 2, "to")) &&
                   ty(i + 3) == T_STR;
        return false;
    }

    // A string literal that is true as a condition: empty as written (the
    // query's quote completes it) or starting with a non-zero digit, the way
    // MySQL converts strings to numbers.
    bool truthy_string(int i) const {
        const unsigned char *c = s + t[i].pos;
        size_t k = (c[0] == '\'' || c[0] == '"' || c[0] == '`') ? 1 : 2;
        size_t end = t[i].len - ((t[i].flags & F_CLOSED) ? 1 : 0);
        if (k >= end) return !(t[i].flags & F_CLOSED);
        return c[k] >= '1' && c[k] <= '9';
    }

    // True when token i starts a condition (after AND/OR) that reads as
    // injected SQL.
    bool condition_at(int i, bool after_lead) const {
        Expr e{};
        int m = expr(i, e, 0);
        if (m < 0) return false;
        if (e.subquery) return true;
        if (e.strong_cmp || (e.cmp && after_lead)) return tail_ok(m);
        // " or x=y#": a comparison of words cut off by a comment, as a suffix
        // or after a value ("best and color like items #1" is prose).
        if (e.cmp)
            return ty(m) == T_COMMENT &&
                   (i == 1 || ty(i - 2) == T_NUM || ty(i - 2) == T_STR || ty(i - 2) == T_RP);
        // A call alone: probes anywhere, other functions only after a literal
        // value ("1 and f()"); "f() and g()" in prose is no injection.
        if (e.call && (e.probe || ty(i - 2) == T_NUM || (ty(i - 2) == T_STR && !prose_quote)))
            return tail_ok(m) || ty(m) == T_OP;
        if (after_lead) {
            // "' or 1--", "' or 'x", "'||'x'||'": a truth value after the closed
            // string. Not after a quote that opens a quoted word in prose ("the
            // 'and' operator"), not a plain word ("5'11\" or so").
            // A string operand must be true by itself: MySQL reads '1x' as 1,
            // 'Screenplay' as 0 ("...Author,\" or \"Screenplay based on").
            // "' or '" (the query's quote closes it empty) and "' or '1" count.
            if (m == i + 1 && ty(i) == T_STR && ty(m) == T_END && !(t[i].flags & F_CLOSED) &&
                !truthy_string(i))
                return false;
            if (prose_quote) return false;
            // "' or col && '1": a plain name, then the truth value after the
            // next logical operator.
            if (!e.literal && ty(m) == T_LOGIC && m + 1 < n && m > i) {
                Expr f{};
                int k = expr(m + 1, f, 0);
                if (k == m + 2 && ty(m + 1) == T_STR && ty(k) == T_END) return truthy_string(m + 1);
                return k > 0 && f.literal && (ty(k) == T_COMMENT || ty(k) == T_END) &&
                       ty(m + 1) != T_STR;
            }
            return e.literal && tail_ok(m);
        }
        if (e.literal) {
            // "1 or 1#", "1 or true": a bare truth value needs a comment cutting
            // off the rest, or the truth keywords. A lone string must be true by
            // itself ("\"pizza\" or \"pasta\" -- thanks" is prose).
            if (m == i + 1 && ty(i) == T_STR && !truthy_string(i)) return false;
            if (ty(m) == T_COMMENT) return true;
            if (ty(m) == T_SEMI && (ty(m + 1) == T_END || ty(m + 1) == T_COMMENT)) return true;
            if ((kw(i, K_TRUE) || kw(i, K_FALSE)) && m == i + 1 && ty(i - 2) == T_NUM)
                return tail_ok(m);
        }
        return false;
    }

    bool clause_probe(int i) const {
        if (kw(i, K_ORDER) || kw(i, K_GROUP)) {
            if (!kw(i + 1, K_BY)) return false;
            int j = i + 2;
            bool num = ty(j) == T_NUM;
            for (int item = 0; item < 32; item++) {
                Expr e{};
                int m = expr(j, e, 0);
                if (m < 0) return false;
                j = m;
                if (kw(j, K_ASC) || kw(j, K_DESC)) j++;
                if (ty(j) != T_COMMA) break;
                j++;
            }
            if (!tail_ok(j) || ty(j) == T_LOGIC) return false;
            // "order by 3--" is a column-count probe; "order by date" is prose
            // unless a closed string or a value comes first and nothing follows.
            if (num)
                return i == 0 || ty(i - 1) == T_NUM || ty(i - 1) == T_RP || closed_str(i - 1) ||
                       lead_then(i) || (ty(i - 1) == T_BARE && kw(i - 2, K_FROM));
            // "order by name--" needs a value or the closed string before it.
            if (ty(j) == T_COMMENT)
                return i == 0 || ty(i - 1) == T_NUM || ty(i - 1) == T_RP || closed_str(i - 1) ||
                       (lead_then(i) && !prose_quote);
            return (lead_then(i) && i > 0 && !prose_quote) ||
                   ((ty(i - 1) == T_NUM || ty(i - 1) == T_RP) && ty(j) == T_END);
        }
        if (kw(i, K_HAVING) || kw(i, K_WHERE)) {
            Expr e{};
            int m = expr(i + 1, e, 0);
            // After a value or the leading string; a name only as an alias
            // (" AS x WHERE 1=1"), not prose ("files where f() is true").
            bool before =
                i == 0 || lead_then(i) || (after_value(i) && ty(i - 1) != T_BARE) ||
                (ty(i - 1) == T_BARE && (kw(i - 2, K_AS) || kw(i - 2, K_BY) || kw(i - 2, K_FROM)));
            return m > 0 && (e.strong_cmp || e.call) && tail_ok(m) && before;
        }
        if (kw(i, K_LIMIT)) {
            if (ty(i + 1) != T_NUM) return false;
            int j = i + 2;
            if (ty(j) == T_COMMA && ty(j + 1) == T_NUM) j += 2;
            if (kw(j, K_OFFSET) && ty(j + 1) == T_NUM) j += 2;
            if (!(ty(j) == T_COMMENT || ty(j) == T_END || kw(j, K_UNION) || kw(j, K_INTO) ||
                  kw(j, K_PROCEDURE) || ty(j) == T_SEMI))
                return false;
            if (i == 0) return ty(j) == T_COMMENT;
            return ty(i - 1) == T_STR || ty(i - 1) == T_NUM || ty(i - 1) == T_RP;
        }
        if (kw(i, K_PROCEDURE)) return kw(i + 1, K_ANALYSE) || kw(i + 1, K_ANALYZE);
        if (kw(i, K_INTO)) return kw(i + 1, K_OUTFILE) || kw(i + 1, K_DUMPFILE);
        return false;
    }

    // Operator right after the closed leading string: "'='", "'-sleep(1)-'",
    // "'||(select ...)||'".
    bool operator_after_lead(int i) const {
        int k = i;
        if (kw(k, K_NOT)) k++;
        if (!(ty(k) == T_OP || cmp_at(k) || kw(k, K_IS) || kw(k, K_IN) || kw(k, K_BETWEEN) ||
              kw(k, K_DIV) || kw(k, K_MOD)))
            return false;
        Expr e{};
        int m = expr(i - 1, e, 0);
        if (m < 0 || m == i) return false;
        if (prose_quote) { // "set to \"<none>\" by default", "use \"$(uname -r)\""
            return (e.subquery || e.probe) && (tail_ok(m) || ty(m) == T_STR);
        }
        if (e.call || e.subquery) return tail_ok(m) || ty(m) == T_STR;
        if (e.cmp) {
            if (!tail_ok(m)) return false;
            // "x'='x", "x'=1--", "x'=1 or"; "x'=1" alone at the end is too weak.
            return ty(m) != T_END || ty(m - 1) == T_STR;
        }
        // Arithmetic: "'-'", "' & '", "aa' % 1 or '1", "'*1--". Plain words
        // joined by operators ("\"/usr/share/x\"") are no injection.
        if (ty(m) == T_LOGIC || ty(m) == T_COMMENT) return e.literal;
        // "'-'", "1' * id - '0", "aa'|!'aa": an expression the query's own
        // quote completes.
        if (!(ty(m) == T_END && ty(m - 1) == T_STR && !(t[m - 1].flags & F_CLOSED) &&
              s[t[m - 1].pos] == lead_quote))
            return false;
        for (int k = i; k < m - 1; k++) // quoted prose between ("'+' in x, but '-'")
            if (ty(k) == T_STR) return false;
        return true;
    }

    // Argument list of a call at the '(' at i: expressions separated by
    // commas up to ')' (or the end of a cut-off value).
    bool args_ok(int i) const {
        int j = i + 1;
        if (ty(j) == T_RP) return true;
        // Some argument is more than a plain word, unless the call is written
        // tight: "sleep(__TIME__)" is a probe, "Sleep (Windows)" prose.
        bool sql = adjacent(i - 1);
        for (int g = 0; g < 64; g++) {
            Expr e{};
            int b = j;
            j = cond(j, e, 0);
            if (j < 0) return false;
            sql = sql || e.literal || e.call || e.cmp || j > b + 1;
            if (kw(j, K_FROM) || kw(j, K_AS) ||
                kw(j, K_USER)) { // substring(x from 1), cast(x as int)
                j++;
                continue;
            }
            if (ty(j) == T_COMMA) {
                j++;
                continue;
            }
            return sql && (ty(j) == T_RP || ty(j) == T_END || ty(j) == T_COMMENT);
        }
        return false;
    }

    bool probe_call(int i) const {
        // "waitfor delay '0:0:5'"
        if (kw(i, K_WAITFOR))
            return (kw(i + 1, K_DELAY) || kw(i + 1, K_TIME)) && ty(i + 2) == T_STR;
        if (ty(i) != T_BARE || !(t[i].flags & F_PROBE)) return false;
        int j = i;
        while (ty(j + 1) == T_DOT && (ty(j + 2) == T_BARE || ty(j + 2) == T_KW))
            j += 2;
        if (ty(j + 1) != T_LP) {
            // EXEC master..xp_cmdshell 'dir'
            return word(i, "xp_cmdshell") || word(i, "xp_dirtree") || word(i, "xp_regread");
        }
        if (j != i && !adjacent(j)) return false; // "nettle-benchmark.c (x)"
        if (ty(j + 2) == T_RP) return false;      // "sleep()" takes arguments
        if (!args_ok(j + 1)) return false;        // "sleep(8 hours)" is prose
        // The call must sit where an expression goes (or right after the
        // leading value: "1sleep(5)#").
        int k = i - 1;
        while (ty(k) == T_DOT || (ty(k) == T_BARE && ty(k + 1) == T_DOT))
            k--;
        if (k < 0) return true;
        if (k == 0 && ty(0) == T_NUM) return true;
        switch (ty(k)) {
        case T_OP:
        case T_LOGIC:
        case T_LP:
        case T_COMMA:
        case T_SEMI:
        case T_STR:
            return true;
        case T_KW:
            return kw(k, K_SELECT) || kw(k, K_THEN) || kw(k, K_ELSE) || kw(k, K_WHEN) ||
                   kw(k, K_NOT) || kw(k, K_WHERE) || kw(k, K_HAVING) || kw(k, K_BY) ||
                   kw(k, K_IF) || kw(k, K_EXEC) || kw(k, K_LIKE) || kw(k, K_RLIKE) || kw(k, K_IN) ||
                   kw(k, K_BEGIN);
        default:
            return false;
        }
    }

    // In the "as is" reading a logical operator starts an injection only right
    // after the leading value: "1 or 1=1", "1)) and (1=1", " and 1=1". Later
    // ones ("x<10 && y>2") are ordinary expressions in prose.
    bool logic_anchor(int i) const {
        int j = i - 1;
        while (j >= 0 && ty(j) == T_RP)
            j--;
        if (j < 0) return true;
        if (t[0].flags & F_LEAD) return lead_then(i);
        int k = j - 1; // token before the value
        if (k >= 0 && ty(k) == T_OP && (s[t[k].pos] == '-' || s[t[k].pos] == '+')) k--;
        if (k == 0 && (ty(0) == T_NUM || ty(0) == T_STR) && ty(j) == T_STR)
            return true; // "1'x' or"
        if (k < 0 || ty(k) == T_LP || ty(k) == T_COMMENT) return true;
        // The whole prefix is one value ("pi() and", "1+((2)) and"), not a
        // condition of its own ("x<10 && y>2").
        Expr e{};
        int m = expr(0, e, 0);
        while (m >= 0 && m < i && ty(m) == T_RP)
            m++;
        return m == i && !e.cmp;
    }

    // Start of the "as is" reading, or after "(" / a leading number there:
    // where a statement of its own may begin.
    bool value_start(int i) const {
        int j = i - 1;
        while (j >= 0 && ty(j) == T_LP)
            j--;
        if (j < 0) return true;
        if (t[0].flags & F_LEAD) return false;
        return j == 0 && (ty(0) == T_NUM || ty(0) == T_SEMI);
    }

    // "1 RLIKE (SELECT ...)", "1 DIV(SELECT ...)": the leading value compared
    // with a subquery or a call.
    bool start_cmp_probe(int i) const {
        if (t[0].flags & F_LEAD) return false;
        if (!(ty(0) == T_NUM || ty(0) == T_STR || kw(0, K_TRUE) || kw(0, K_FALSE) || kw(0, K_NULL)))
            return false;
        Expr e{};
        int m = operand(i + 1, e);
        return m > 0 && (e.subquery || e.call) && tail_ok(m);
    }

    // CASE [x] WHEN a THEN b [ELSE c] END as a value of its own.
    bool case_expr(int i) const {
        int j = i + 1;
        Expr e{};
        if (!kw(j, K_WHEN)) {
            j = expr(j, e, 0);
            if (j < 0) return false;
        }
        if (!kw(j, K_WHEN)) return false;
        for (int g = 0; g < 16 && kw(j, K_WHEN); g++) {
            Expr a{}, b{};
            j = cond(j + 1, a, 0);
            if (j < 0 || !kw(j, K_THEN)) return false;
            j = expr(j + 1, b, 0);
            if (j < 0) return false;
        }
        if (kw(j, K_ELSE)) {
            Expr c{};
            j = expr(j + 1, c, 0);
            if (j < 0) return false;
        }
        return kw(j, K_END) || ty(j) == T_END;
    }

    // "( 'a' OR 1 ) --", "(1) in (binary('b')) --": the value is one SQL
    // expression with parentheses or operators, and a comment cuts the rest.
    bool whole_expression_before(int i) const {
        if (i < 3 || ty(0) != T_LP) return false;
        Expr e{};
        int m = cond(0, e, 0);
        return m == i && (e.literal || e.call || e.cmp);
    }

    // "1 --", "1 /*": a number whose query is cut right after it.
    bool empty_comment_after_number(int i) const {
        int j = i - 1;
        while (j >= 0 && (ty(j) == T_RP))
            j--;
        if (j != 0 || ty(0) != T_NUM) {
            // "1 * 1 /*", "1-true --"
            if (!(j == 2 && ty(0) == T_NUM && ty(1) == T_OP && (ty(2) == T_NUM || kw(2, K_TRUE))))
                return false;
        }
        const unsigned char *c = s + t[i].pos;
        if (c[0] == '/') return true; // unterminated block comment
        size_t k = (c[0] == '#') ? 1 : 2;
        for (; k < t[i].len; k++)
            if (!is_space(c[k])) return false;
        return true;
    }

    bool hit(int line, int i) const {
#ifdef QUORVEX_DETECT_TRACE
        std::fprintf(stderr, "sqli rule at line %d tok %d (%.*s) lead=%d\n", line, i, (int)t[i].len,
                     (const char *)s + t[i].pos, n > 0 && (t[0].flags & F_LEAD));
#else
        (void)line;
        (void)i;
#endif
        return true;
    }

    bool run() const {
        bool lead = n > 0 && (t[0].flags & F_LEAD);
        if (!lead && n > 0 && (ty(0) == T_BARE || ty(0) == T_KW || ty(0) == T_LP)) {
            // "length(version())", "ascii(substring(user(),1,1))": the whole
            // value is an expression reading the server's identity.
            Expr e{};
            int m = expr(0, e, 0);
            if (m > 0 && e.info && (ty(m) == T_END || ty(m) == T_COMMENT)) return hit(__LINE__, 0);
        }
        for (int i = 0; i < n; i++) {
            switch (t[i].type) {
            case T_LOGIC: {
                if (!after_value(i)) break;
                bool al = lead && lead_then(i);
                if (logic_anchor(i)) {
                    if (condition_at(i + 1, al)) return hit(__LINE__, i);
                } else {
                    // Deeper in the value only a probe-like condition counts:
                    // "theme=1 or 1=@@version".
                    Expr e{};
                    int m = expr(i + 1, e, 0);
                    if (m > 0 && e.cmp && (e.call || e.subquery) && tail_ok(m))
                        return hit(__LINE__, i);
                }
                break;
            }
            case T_KW:
                if (t[i].kw == K_UNION) {
                    // UNION right after a value, cut off or opening a group:
                    // "1/1/**/union", "-1 union(" (bare "12 union" is prose).
                    if (i > 0 && (ty(i - 1) == T_NUM || ty(i - 1) == T_RP) &&
                        (ty(i + 1) == T_COMMENT || ty(i + 1) == T_LP ||
                         (ty(i + 1) == T_END && (obfuscated || ty(i - 2) == T_OP))))
                        return hit(__LINE__, i);
                    int j = i + 1;
                    while (kw(j, K_ALL) || kw(j, K_DISTINCT) || ty(j) == T_LP)
                        j++;
                    if (kw(j, K_SELECT) &&
                        (select_strength(j) == 2 || select_starts_sql(j) || obfuscated ||
                         ((select_ok(j) || !select_prose(j)) &&
                          (ty(i - 1) == T_NUM || ty(i - 1) == T_RP ||
                           (ty(i - 1) == T_STR && lead_then(i))))))
                        return hit(__LINE__, i);
                    break;
                }
                if (t[i].kw == K_SELECT &&
                    (value_start(i) || (lead && lead_then(i) && !prose_quote)) &&
                    select_strength(i) == 2)
                    return hit(__LINE__, i);
                if (value_start(i) && t[i].kw != K_SELECT && t[i].kw != K_SET &&
                    t[i].kw != K_BEGIN && t[i].kw != K_GRANT && stacked_statement(i, true))
                    return hit(__LINE__, i);
                if (t[i].kw == K_CASE && value_start(i) && case_expr(i)) return hit(__LINE__, i);
                if (i == 1 && (cmp_at(i) || t[i].kw == K_DIV || t[i].kw == K_MOD) &&
                    start_cmp_probe(i))
                    return hit(__LINE__, i);
                if (clause_probe(i)) return hit(__LINE__, i);
                if (probe_call(i)) return hit(__LINE__, i);
                if (lead && lead_then(i) && operator_after_lead(i)) return hit(__LINE__, i);
                if (lead && lead_then(i) && stacked_statement(i, false) && !kw(i, K_SELECT) &&
                    !kw(i, K_IF) && !kw(i, K_SET) && !kw(i, K_BEGIN))
                    return hit(__LINE__, i);
                break;
            case T_SEMI:
                if (after_value(i) || i == 0) {
                    if (stacked_statement(i + 1, false)) return hit(__LINE__, i);
                    // "'; --", "1; --": the rest of the query cut off after an
                    // empty statement ("modified.\";" alone is prose).
                    if (((lead && lead_then(i) && !prose_quote) || (i == 1 && ty(0) == T_NUM)) &&
                        ty(i + 1) == T_COMMENT)
                        return hit(__LINE__, i);
                }
                break;
            case T_COMMENT:
                // Comment right after the closed leading string: the rest of the
                // query is cut off ("admin'--", "x')#").
                if (lead && lead_then(i) && !prose_quote && !quoted_option(i))
                    return hit(__LINE__, i);
                if (!lead && !cut && i == n - 1 && whole_expression_before(i))
                    return hit(__LINE__, i);
                // A line comment inside the value right after a value, with SQL
                // going on after the line break: "-1#x\n(select ...)".
                if (i + 1 < n && s[t[i].pos] != '/' && i > 0 &&
                    (ty(i - 1) == T_NUM || closed_str(i - 1) || ty(i - 1) == T_RP) &&
                    (kw(i + 1, K_UNION) || kw(i + 1, K_SELECT) || ty(i + 1) == T_COMMENT ||
                     ty(i + 1) == T_LOGIC || (ty(i + 1) == T_LP && kw(i + 2, K_SELECT))))
                    return hit(__LINE__, i);
                if (!lead && empty_comment_after_number(i)) return hit(__LINE__, i);
                break;
            case T_BARE:
                if (probe_call(i)) return hit(__LINE__, i);
                break;
            case T_LP:
                if (kw(i + 1, K_SELECT) && i > 0 &&
                    (((ty(i - 1) == T_OP || ty(i - 1) == T_LOGIC || ty(i - 1) == T_COMMA ||
                       (ty(i - 1) == T_BARE && ty(i - 2) == T_OP)) &&
                      (select_ok(i + 1) || select_starts_sql(i + 1))) ||
                     (ty(i - 1) == T_LP && select_strength(i + 1) == 2)))
                    return hit(__LINE__, i); // "1 - (select ...)", "1 - any(select ...)"
                if (lead && lead_then(i) && kw(i + 1, K_SELECT) && select_ok(i + 1))
                    return hit(__LINE__, i); // "9999' (select count(*) from ...)"
                break;
            case T_OP:
                if (lead && lead_then(i) && operator_after_lead(i)) return hit(__LINE__, i);
                if (i == 1 && cmp_at(i) && start_cmp_probe(i)) return hit(__LINE__, i);
                break;
            default:
                break;
            }
        }
        return false;
    }
};

// Lex and judge one reading. lead_quote is 0 for "as is", else the quote
// assumed before the value.
bool judge_reading(const unsigned char *s, size_t len, unsigned char lead_quote, bool obfuscated) {
    Judge j;
    j.s = s;
    j.n = 0;
    j.prose_quote = false;
    j.obfuscated = obfuscated;
    j.lead_quote = lead_quote;
    j.cut = false;
    Lexer lx{s, len, 0, 0, obfuscated};
    if (lead_quote) {
        Tok t{T_STR, 0, F_LEAD, 0, 0, 0};
        // The value's own string: backslashes taken literally as in standard
        // SQL, so "\\'; drop ..." closes it as it does where quotes are
        // escaped by doubling.
        lx.string_body(lead_quote, t, false);
        if (!(t.flags & F_CLOSED)) return false; // never leaves the string
        t.len = static_cast<uint32_t>(lx.p);
        j.t[j.n++] = t;
        // "the 'and' operator": blank (or start) before the quote and a letter
        // after it is how prose opens a quoted word; injections close the string
        // and go on with a blank or an operator.
        // The same holds for a quoted token closed again later with text around
        // it ("fix '*' placement", "use \"--version\" output").
        size_t q = lx.p - 1;
        auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
        bool open_like = q == 0 || s[q - 1] == ' ' || s[q - 1] == '\t' || s[q - 1] == '(';
        if (open_like && q > 1) {
            // Not after an operator or SQL word: " like '%'", "x = 'a'" are SQL.
            size_t e = q - 1;
            while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t'))
                e--;
            size_t b = e;
            while (b > 0 && letter(s[b - 1]))
                b--;
            uint8_t w = b < e ? classify_word(s + b, e - b) : static_cast<uint8_t>(K_NONE);
            if (w == K_LIKE || w == K_RLIKE || w == K_REGEXP || w == K_GLOB || w == K_SIMILAR ||
                (b == e && e > 0 && s[e - 1] != 0 && std::strchr("=<>!|&^~", s[e - 1])))
                open_like = false;
        }
        bool word_after = q > 0 && q + 1 < len && letter(s[q + 1]);
        size_t r = q + 1;
        while (r < len && s[r] != lead_quote)
            r++;
        bool balanced =
            r < len && r > q + 1 && s[q + 1] != ' ' &&
            (r + 1 == len || !(letter(s[r + 1]) || (s[r + 1] >= '0' && s[r + 1] <= '9')));
        bool text_outside = false;
        for (size_t k = 0; k < q && !text_outside; k++)
            text_outside = !is_space(s[k]);
        for (size_t k = r + 1; k < len && !text_outside; k++)
            text_outside = !is_space(s[k]);
        j.prose_quote = open_like && (word_after || (balanced && text_outside));
    }
    Tok tok;
    // Words, numbers, strings and plain punctuation alone form no judged
    // shape: only run the judgements when an operator-like token was seen.
    bool judged = false;
    for (;;) {
        bool more = lx.next(tok);
        if (more) {
            j.t[j.n++] = tok;
            uint8_t ty = tok.type;
            judged = judged || ty == T_KW || ty == T_LOGIC || ty == T_OP || ty == T_SEMI ||
                     ty == T_COMMENT || ty == T_LP || (tok.flags & F_PROBE);
        }
        // Most injections show in their first tokens: judge an early window
        // (cut, so its end is not taken for the value's) before lexing on.
        if (more && j.n == kEarly && judged) {
            j.cut = true;
            bool found = j.run();
            j.cut = false;
            if (found) return true;
        }
        if (!more || j.n == kMaxTok) {
            j.cut = more;
            if (judged && j.run()) return true;
            j.cut = false;
            if (!more) return false;
            // Slide: keep the last tokens so shapes across the cut are seen,
            // behind a marker token so that rules about the start of the
            // value do not take the cut for it.
            std::memmove(j.t + 1, j.t + (kMaxTok - kKeep + 1), (kKeep - 1) * sizeof(Tok));
            j.t[0] = Tok{T_OTHER, 0, 0, 0, j.t[1].pos, 0};
            j.n = kKeep;
        }
    }
}

} // namespace

namespace {

bool detect_sqli_reading(const char *str, size_t len) {
    if (!str || len == 0) return false;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(str);
    bool sq = std::memchr(s, '\'', len) != nullptr;
    bool dq = std::memchr(s, '"', len) != nullptr;
    bool nl = std::memchr(s, '\n', len) != nullptr;
    bool hash = nl && std::memchr(s, '#', len) != nullptr;
    bool dash = false;
    for (const void *d = nl ? std::memchr(s, '-', len) : nullptr; d && !dash;) {
        size_t i = static_cast<size_t>(static_cast<const unsigned char *>(d) - s);
        dash = i + 1 < len && s[i + 1] == '-';
        d = i + 1 < len ? std::memchr(s + i + 1, '-', len - i - 1) : nullptr;
    }
    // Line comments that end inside the value split keywords apart
    // ("-1#x\nunion#y\nselect"): read such values once more without them.
    bool split = nl && (hash || dash);
    for (int pass = 0; pass < (split ? 2 : 1); pass++) {
        bool ob = pass == 1;
        if (judge_reading(s, len, 0, ob)) return true;
        if (sq && judge_reading(s, len, '\'', ob)) return true;
        if (dq && judge_reading(s, len, '"', ob)) return true;
    }
    return false;
}

} // namespace

bool detect_sqli_plain(const char *str, size_t len) {
    // The '+' reading covers a prefix of longer values, which may cut a word short.
    return str && len <= DETECT_PLUS_READING_MAX &&
           sqli_plain_value(reinterpret_cast<const unsigned char *>(str), len);
}

detect_pass detect_one_pass(const char *str, size_t len) {
    static const pass_fn pass = choose_pass();
    detect_pass r{};
    if (!str || len > DETECT_PLUS_READING_MAX) return r;
    // Values of up to 32 bytes cost less in the portable pass (the wide one reads 32 bytes and
    // tests letter pairs).
    (len <= 32 ? one_pass : pass)(reinterpret_cast<const unsigned char *>(str), len, &r);
    return r;
}

detect_pass detect_one_pass_portable(const char *str, size_t len) {
    detect_pass r{};
    if (!str || len > DETECT_PLUS_READING_MAX) return r;
    one_pass(reinterpret_cast<const unsigned char *>(str), len, &r);
    return r;
}

bool detect_sqli(const char *str, size_t len) {
    if (detect_one_pass(str, len).sqli_plain) return false;
    return detect_sqli_judged(str, len);
}

bool detect_sqli_judged(const char *str, size_t len) {
    if (detect_sqli_reading(str, len)) return true;
    // In query strings and form bodies the application reads '+' as a blank: judge that
    // reading too, as the backend will see it ("1+union+select").
    if (!str || len == 0 || std::memchr(str, '+', len) == nullptr) return false;
    char buf[DETECT_PLUS_READING_MAX];
    const size_t n = len < sizeof buf ? len : sizeof buf;
    for (size_t i = 0; i < n; i++)
        buf[i] = str[i] == '+' ? ' ' : str[i];
    return detect_sqli_reading(buf, n);
}
