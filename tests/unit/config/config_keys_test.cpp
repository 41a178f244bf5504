// The key table against the documentation, and every key set the same way from the file and
// from the command line.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/cfg_keys.h"
#include "config_test_util.h"

using namespace cfgtest;

namespace {

// A file that can't be opened gives an empty string instead of an error, so the caller has to test
// for that; DocumentationMatchesTheTable does so before it compares anything.
std::string read_doc() {
    std::ifstream in(std::string(QUORVEX_SOURCE_DIR) + "/docs/configuration.md");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text from the line that starts with heading up to the next heading of the same or a
// higher level.
std::string doc_section(const std::string &doc, const std::string &heading) {
    // The newlines on both sides demand the whole line, so "## Command line" is not found inside a
    // deeper heading or a sentence. They also mean that a heading on the very first line of the
    // document is not found.
    size_t at = doc.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    // The position of the first space equals the number of hashes: 3 for "### Global records".
    size_t level = heading.find(' ');
    size_t end = at + heading.size() + 2;
    for (size_t nl = end - 1; (nl = doc.find('\n', nl + 1)) != std::string::npos;) {
        // If nothing but hashes is left in the document, the search gives npos and the difference
        // becomes a huge number. The test against level below then fails before doc is indexed
        // with it.
        size_t hashes = doc.find_first_not_of('#', nl + 1) - (nl + 1);
        // For a level 3 section, a line with two or three hashes and a space ends it, while "####"
        // stays inside.
        if (hashes > 0 && hashes <= level && doc[nl + 1 + hashes] == ' ')
            return doc.substr(at, nl - at);
    }
    return doc.substr(at);
}

// The pieces between the bars, with their spaces: "| `a` | number | 5 |" gives " `a` ", " number "
// and " 5 ". Text after the last bar is dropped, so a row has to end with a bar to keep its last
// cell. A line without bars gives no cells, because npos + 1 wraps to 0 and the loop then finds
// nothing.
std::vector<std::string> split_cells(const std::string &line) {
    std::vector<std::string> cells;
    size_t start = line.find('|') + 1;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        cells.push_back(line.substr(start, bar - start));
    return cells;
}

// The text of each pair of backticks, in order. The class also matches newlines, so on a whole
// document a fenced block comes out as one long text between empty ones; callers have to filter
// for the shape they want.
std::vector<std::string> backticked(const std::string &s) {
    std::vector<std::string> out;
    std::regex re("`([^`]*)`");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// Strips plain spaces only; tabs stay.
std::string trim(std::string s) {
    while (!s.empty() && s.front() == ' ')
        s.erase(0, 1);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Backticks go first and spaces after them, so " `none` " and " none " both become "none" and
// compare equal to the table's text.
std::string unquote(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '`') out += c;
    return trim(out);
}

// The table lines of a section whose first cell holds something in backticks.
std::vector<std::vector<std::string>> table_rows(const std::string &section) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(section);
    // The header row and the dashes under it don't start with a backtick cell, which is how they
    // are left out. Calling rfind with position 0 makes it a plain starts-with test.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("| `", 0) == 0) rows.push_back(split_cells(line));
    return rows;
}

// Key names written "name =" directly inside the outer braces of a section's example
// (not those of a block nested in it).
std::set<std::string> example_keys(const std::string &section) {
    std::set<std::string> out;
    std::regex re("([a-z][a-z0-9-]*) = ");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), re);
         it != std::sregex_iterator(); ++it) {
        // Depth is the number of braces still open before the match. In "frontend = { port = ...
        // pem-file = { cert = ..." the names have depth 0, 1, 1 and 2, so port and pem-file are
        // taken. Braces in the prose ahead of the example count too and have to balance.
        std::string before = section.substr(0, it->position());
        long depth = std::count(before.begin(), before.end(), '{') -
                     std::count(before.begin(), before.end(), '}');
        if (depth == 1) out.insert((*it)[1]);
    }
    return out;
}

// The default of a row as the documentation writes it.
std::string documented_default(const cfg_key &k) {
    if (k.def != nullptr) return k.def;
    // A shorthand that writes another key's field (tls, ssl, quiet) has no default of its own.
    if (k.kind == CK_PROTO_SET || (k.kind == CK_BOOL && !k.field.present())) return "—";
    // What is left are keys without a default text that do have a value of their own, so the
    // documentation has to say so in words.
    return "none";
}

// Documentation wording on the left, the table's default text on the right. The lookup uses the
// whole cell after unquote, so a cell with further words is not translated.
const std::map<std::string, std::string> doc_wording = {
    {"system default", "-1"}, // buffer sizes: -1 keeps the system's default
};

} // namespace

// Rules that a new or changed table row must keep, checked without the documentation: unique names
// and options, and a place to store the value for each way of setting it.
TEST(ConfigKeys, RowsAreConsistent) {
    std::set<std::string> names, validator_names, options;
    for (size_t i = 0; i < cfg_key_count; i++) {
        const cfg_key &k = cfg_keys[i];
        // Rows may lack a file name, so the trace falls back to the long option; otherwise a
        // failure would not tell which row it means.
        std::string id = k.name ? k.name : k.long_opt ? k.long_opt : "?";
        SCOPED_TRACE(id);
        EXPECT_TRUE(k.name != nullptr || k.long_opt != nullptr || k.short_opt != 0);
        // cfg_key_by_name gives one row for a name, so a second row with the same name could not
        // be told apart from the first.
        if (k.name) {
            EXPECT_TRUE(names.insert(k.name).second) << "name twice";
        }
        // Validator names have a set of their own, so a row may use the same text for the file and
        // for the validator; two rows may not share one.
        if (const char *v = cfg_key_validator_name(k)) {
            EXPECT_TRUE(validator_names.insert(v).second) << "validator key twice";
        }
        // Long, alternative and short spellings go into one set with their dashes, so "-x" and
        // "--x" stay different while a spelling used by two rows, or twice in one, fails.
        for (const char *o : {k.long_opt, k.long_alt})
            if (o) {
                EXPECT_TRUE(options.insert(std::string("--") + o).second) << o;
            }
        if (k.short_opt) {
            EXPECT_TRUE(options.insert({'-', k.short_opt}).second) << k.short_opt;
        }
        // Options that pass a value need a validator key; direct ones a field to set.
        if (k.cli == CLI_VALUE || k.cli == CLI_ON) {
            EXPECT_NE(cfg_key_validator_name(k), nullptr);
        }
        if (k.cli == CLI_SET) {
            EXPECT_NE(k.field.i, nullptr);
        }
        // A row with a command-line action but no option could never be reached from the command
        // line.
        if (k.cli != CLI_NONE) {
            EXPECT_TRUE(k.long_opt != nullptr || k.short_opt != 0);
        }
        // Every place that accepts the key can store it.
        bool special = k.set != nullptr || k.kind == CK_PROTOS || k.kind == CK_PROTO_SET ||
                       (k.where & CW_UNSUPPORTED) != 0;
        // The kind decides which member pointer is needed: text kinds use field.s, seconds use the
        // floating-point field.d, and the remaining kinds use field.i. Rows counted as special
        // above are exempt, since they are not stored through these pointers alone.
        bool text = k.kind == CK_TEXT || k.kind == CK_TEXT_OR_NONE || k.kind == CK_DIR;
        if ((k.where & (CW_FILE | CW_VALIDATOR)) && !special) {
            EXPECT_TRUE(text                   ? k.field.s != nullptr
                        : k.kind == CK_SECONDS ? k.field.d != nullptr
                                               : k.field.i != nullptr);
        }
        // A frontend block writes to the frontend's record and not to the global one, so it needs
        // its own target: an int for booleans, text for the rest. Protocol and certificate kinds
        // are left out of this rule.
        if ((k.where & CW_FRONTEND) && k.kind != CK_PROTOS && k.kind != CK_PROTO_SET &&
            k.kind != CK_CERT_FILE) {
            EXPECT_TRUE(k.kind == CK_BOOL ? k.fe_int != nullptr : k.fe_text != nullptr);
        }
        if (k.where & CW_CERT) {
            EXPECT_TRUE(k.kind == CK_BOOL ? k.cert_int != nullptr : k.cert_text != nullptr);
        }
        // config_destroy frees each row's text field once.
        if (k.field.s != nullptr) {
            // Comparing with the rows above is enough to meet every pair once. Two rows sharing a
            // text field would have config_destroy free the same text twice.
            for (size_t j = 0; j < i; j++) {
                EXPECT_NE(cfg_keys[j].field.s, k.field.s) << "text field shared with a row above";
            }
        }
        if (k.path) {
            EXPECT_NE(k.field.s, nullptr);
        }
        if (k.help != nullptr) {
            EXPECT_NE(k.section, CS_NONE);
            // A "%s" in the help stands for a value, so the row needs something to take it from: a
            // show function or a field.
            if (std::string(k.help).find("%s") != std::string::npos) {
                EXPECT_TRUE(k.show != nullptr || k.field.present());
            }
        }
    }
    // The protocol default the command line applies is the one the table documents.
    scratch_dir d;
    cfg_holder h;
    // The default text goes through the real parser, so the text in the table and the constant
    // QV_PROTOS_DEFAULT can't drift apart. A change to one needs the other changed as well.
    ASSERT_EQ(
        parse_text(d, std::string("tls-protos = ") + cfg_key_by_name("tls-protos")->def, h.cfg), 0)
        << config_error_get();
    EXPECT_EQ(h->TLS_PROTOS, QV_PROTOS_DEFAULT);
}

// Compares in both directions: what the document names must be in the table with the same kind and
// default, and what the table holds must be in the document. Adding a key therefore means editing
// docs/configuration.md too.
TEST(ConfigKeys, DocumentationMatchesTheTable) {
    const std::string doc = read_doc();
    ASSERT_FALSE(doc.empty());

    // Global records: the same keys, value kinds and defaults.
    std::set<std::string> documented;
    for (const auto &cells : table_rows(doc_section(doc, "### Global records"))) {
        // Names, kind and default are read from cells 0, 1 and 2; the assertion stops a malformed
        // row before those are indexed.
        ASSERT_GE(cells.size(), 4u);
        std::string dflt = unquote(cells[2]);
        if (doc_wording.count(dflt)) dflt = doc_wording.at(dflt);
        // One row may name several keys, which then share the kind and default written there.
        for (const std::string &name : backticked(cells[0])) {
            SCOPED_TRACE(name);
            // Remembered for the opposite direction below, where each file key of the table is
            // looked up here.
            documented.insert(name);
            const cfg_key *k = cfg_key_by_name(name.c_str());
            ASSERT_NE(k, nullptr) << "documented key not in the table";
            EXPECT_TRUE(k->where & CW_FILE) << "documented as a record";
            EXPECT_EQ(documented_default(*k), dflt);
            // The words are searched anywhere in the cell and compared as yes or no, so a text key
            // whose description contains "number" fails as well. CK_PROTO_SET counts as boolean
            // here because it is written like one, although it sets protocols.
            bool doc_bool = cells[1].find("boolean") != std::string::npos;
            bool doc_num = cells[1].find("number") != std::string::npos;
            EXPECT_EQ(doc_bool, k->kind == CK_BOOL || k->kind == CK_PROTO_SET);
            EXPECT_EQ(doc_num, k->kind == CK_INT || k->kind == CK_UINT || k->kind == CK_SECONDS);
        }
    }
    // Block items: in the examples of their block.
    std::set<std::string> fe_doc = example_keys(doc_section(doc, "### Frontend block"));
    std::set<std::string> cert_doc = example_keys(doc_section(doc, "### Certificate block"));
    std::set<std::string> fe_table, cert_table;
    // Every other keyword is named in backticks somewhere, possibly by a pattern
    // (`shared-cache-*`).
    std::vector<std::string> mentioned;
    // The pattern keeps single lower-case words, with or without a star, and so drops options,
    // paths and the long texts that fenced blocks produce.
    for (const std::string &b : backticked(doc))
        if (std::regex_match(b, std::regex("[a-z][a-z0-9*-]*"))) mentioned.push_back(b);
    for (size_t i = 0; i < cfg_key_count; i++) {
        const cfg_key &k = cfg_keys[i];
        // Rows without a file name exist for the command line alone and are compared further down.
        if (k.name == nullptr) continue;
        SCOPED_TRACE(k.name);
        if (k.where & CW_FRONTEND) fe_table.insert(k.name);
        if (k.where & CW_CERT) cert_table.insert(k.name);
        // Unsupported keys may be missing from the key table, but they still need a mention
        // somewhere, which the check on named below demands.
        if ((k.where & CW_FILE) && !(k.where & CW_UNSUPPORTED)) {
            EXPECT_TRUE(documented.count(k.name)) << "record missing from the key table of the doc";
        }
        bool named = fe_doc.count(k.name) || cert_doc.count(k.name);
        // A mention serves as a shell pattern: `shared-cache-*` covers each key that starts with
        // "shared-cache-", and a word without a star covers just itself.
        for (const std::string &m : mentioned)
            named = named || fnmatch(m.c_str(), k.name, 0) == 0;
        EXPECT_TRUE(named) << "keyword not mentioned in the doc";
    }
    EXPECT_EQ(fe_doc, fe_table);
    EXPECT_EQ(cert_doc, cert_table);

    // Command line: the same options, and an option's spellings on one line belong to one key.
    std::set<std::string> doc_opts, table_opts;
    for (const auto &cells : table_rows(doc_section(doc, "## Command line"))) {
        std::set<const cfg_key *> rows;
        size_t shorts = 0;
        for (const std::string &b : backticked(cells[0])) {
            if (b.size() < 2 || b[0] != '-') continue;
            // Reduces a spelling to the bare option: a long one is cut at "=" or a space, so
            // "--name=VALUE" becomes "--name", and a short one keeps two characters, so "-n VALUE"
            // becomes "-n".
            std::string opt = b[1] == '-' ? b.substr(0, b.find_first_of("= ")) : b.substr(0, 2);
            doc_opts.insert(opt);
            shorts += b[1] != '-';
            // An option that no row has adds nothing to rows; it then shows up as a difference
            // between doc_opts and table_opts.
            for (size_t i = 0; i < cfg_key_count; i++) {
                const cfg_key &k = cfg_keys[i];
                if ((k.long_opt && opt == std::string("--") + k.long_opt) ||
                    (k.long_alt && opt == std::string("--") + k.long_alt) ||
                    (k.short_opt && opt == std::string{'-', k.short_opt}))
                    rows.insert(&k);
            }
        }
        // With exactly one short option, the spellings on the line must be variants of one key.
        // Lines with none or several may group different keys and are not held to this.
        if (shorts == 1) {
            EXPECT_EQ(rows.size(), 1u) << cells[0];
        }
    }
    for (size_t i = 0; i < cfg_key_count; i++) {
        const cfg_key &k = cfg_keys[i];
        for (const char *o : {k.long_opt, k.long_alt})
            if (o) table_opts.insert(std::string("--") + o);
        if (k.short_opt) table_opts.insert({'-', k.short_opt});
    }
    EXPECT_EQ(doc_opts, table_opts);
}

namespace {

// Values for keys whose setter takes only certain texts; {DIR} is the scratch directory.
const std::map<std::string, std::string> samples = {
    {"backend", "[::1]:9"},     {"frontend", "[127.0.0.1]:9001"},
    {"user", "daemon"},         {"group", "nogroup"},
    {"chroot", "{DIR}"},        {"syslog-facility", "local3"},
    {"ocsp-dir", "{DIR}/ocsp"}, {"quiet", "on"},
};

// What a finished record holds, as text: every field of the table and the tables.
std::string fingerprint(const quorvex_cfg *c) {
    // The semicolon after each row keeps neighbours apart: without it, values 1 and 23 would read
    // the same as 12 and 3, and two different records could compare equal.
    std::string s;
    for (size_t i = 0; i < cfg_key_count; i++) {
        const cfg_field &f = cfg_keys[i].field;
        if (f.i) s += std::to_string(c->*f.i);
        if (f.l) s += std::to_string(c->*f.l);
        if (f.d) s += std::to_string(c->*f.d);
        if (f.s) s += str(c->*f.s);
        s += ";";
    }
    // These parts are added by hand because keys such as backend and frontend fill several members
    // or a table. Of the certificates just the number is included, so a change of name alone would
    // not show.
    s += str(c->BACKEND_HOST) + str(c->BACKEND_PORT) + str(c->BACKEND_PATH) + ";";
    for (const std::string &k : keys_of(c->FRONT_ARGS, &front_arg::key_text))
        s += k + ",";
    s += std::to_string(c->TLS_PROTOS) + ";" + std::to_string(c->PEM_FILES.size());
    return s;
}

// Copies of the outcome as text, which stay valid after the record is destroyed and the error
// buffer is written again.
struct parsed {
    int rc;
    std::string error, fp;
};

// Takes the arguments by value because argv needs writable text. The pointers are collected after
// the program name is inserted, since the insertion moves the strings; the closing null is not
// counted in the size passed on.
parsed parse_cli(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvex");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The flags live outside the record, so they are cleared before the parse and again after it;
    // a leftover from one call would change what the next one does.
    config_reset_cli_flags();
    cfg_holder h;
    testing::internal::CaptureStderr();
    int rc = config_parse_cli((int)args.size(), argv.data(), h.cfg);
    testing::internal::GetCapturedStderr();
    config_reset_cli_flags();
    return {rc, config_error_get(), fingerprint(h.cfg)};
}

} // namespace

TEST(ConfigKeys, FileAndCommandLineSetTheSameField) {
    scratch_dir d;
    d.subdir("ocsp");
    const std::string pem = d.file("a.pem");
    // Both sides start from the same file; log-level 2 lets quiet show.
    const std::string base = "log-level = 2\n";
    const std::string base_cfg = "--config=" + d.file("base.cfg", base);
    // The state without the key under test. It shows later that a record had an effect at all.
    const parsed baseline = parse_cli({base_cfg, pem});
    ASSERT_EQ(baseline.rc, 0) << baseline.error;
    std::set<std::string> checked;
    for (size_t i = 0; i < cfg_key_count; i++) {
        const cfg_key &k = cfg_keys[i];
        if (k.name == nullptr || !(k.where & CW_FILE) || (k.where & CW_UNSUPPORTED) ||
            k.cli == CLI_NONE)
            continue;
        SCOPED_TRACE(k.name);
        // Everything but CLI_VALUE is given as a bare option; its counterpart in the file is the
        // value "on".
        bool flag = k.cli != CLI_VALUE;
        std::string value;
        if (samples.count(k.name))
            value = subst(samples.at(k.name), d.path());
        else if (flag)
            value = "on";
        else if (k.kind == CK_INT || k.kind == CK_UINT)
            value = "7";
        else if (k.kind == CK_TEXT || k.kind == CK_TEXT_OR_NONE)
            value = "x";
        else
            FAIL() << "no sample value for this key: add one to the samples above";
        // In the file, booleans and numbers stand bare and other values in quotes: name = 7, but
        // name = "x".
        bool quoted =
            k.kind != CK_BOOL && k.kind != CK_PROTO_SET && k.kind != CK_INT && k.kind != CK_UINT;
        std::string record = std::string(k.name) + " = " + (quoted ? "\"" + value + "\"" : value);
        parsed file = parse_cli({"--config=" + d.file("key.cfg", base + record + "\n"), pem});
        ASSERT_EQ(file.rc, 0) << file.error;
        // Without this check, a key that both sides ignore would give equal fingerprints and pass.
        EXPECT_NE(file.fp, baseline.fp) << "the record changed nothing";
        // Every spelling of the option.
        std::vector<std::string> spellings;
        for (const char *o : {k.long_opt, k.long_alt})
            if (o) spellings.push_back(std::string("--") + o);
        if (k.short_opt) spellings.push_back({'-', k.short_opt});
        for (const std::string &opt : spellings) {
            SCOPED_TRACE(opt);
            std::vector<std::string> args{base_cfg};
            // A long option takes its value after "=", a short one as the next argument.
            if (flag)
                args.push_back(opt);
            else if (opt[1] == '-')
                args.push_back(opt + "=" + value);
            else
                args.insert(args.end(), {opt, value});
            args.push_back(pem);
            parsed cli = parse_cli(args);
            ASSERT_EQ(cli.rc, 0) << cli.error;
            EXPECT_EQ(cli.fp, file.fp);
            checked.insert(k.name);
        }
    }
    // The loop's filter let the plain keys through.
    EXPECT_TRUE(checked.count("client-header-timeout"));
    EXPECT_TRUE(checked.count("daemon"));
}

TEST(ConfigPaths, RelativeFileNamesBecomeAbsolute) {
    scratch_dir d;
    d.file("a.pem");
    d.file("b.pem");
    d.file("b.key");
    d.subdir("chroot");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. It is restored right after the parse and
    // before rc is asserted, because a failed assertion leaves the function and the following
    // tests would run in the scratch directory.
    ASSERT_EQ(chdir(d.path().c_str()), 0); // the relative names must exist when parsed
    cfg_holder h;
    int rc = parse_text(d,
                        "pem-dir = \"certs\" ocsp-dir = \"/var/o\" log-filename = \"q.log\"\n"
                        "chroot = \"chroot\" pem-file = \"a.pem\"\n"
                        "frontend = { port = \"1\" pem-file = { cert = \"b.pem\" private-key = "
                        "\"b.key\" } }\n",
                        h.cfg);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(rc, 0) << config_error_get();
    // No "run" directory exists here, so accepting the name shows that pidfile is not looked up
    // when it is set.
    ASSERT_EQ(config_param_validate("pidfile", "run/q.pid", h.cfg, nullptr, 0), 0);
    // Nothing creates /srv/q, so the conversion has to work on the names alone. Names that are
    // already absolute, such as /var/o, stay as they are.
    config_absolute_paths(h.cfg, "/srv/q/");
    EXPECT_STREQ(h->PEM_DIR, "/srv/q/certs/");
    EXPECT_STREQ(h->OCSP_DIR, "/var/o");
    EXPECT_STREQ(h->LOG_FILENAME, "/srv/q/q.log");
    EXPECT_STREQ(h->PIDFILE, "/srv/q/run/q.pid");
    EXPECT_STREQ(h->CHROOT, "chroot"); // not among the names made absolute
    EXPECT_STREQ(h->DEFAULT_PEM_FILE->filename, "/srv/q/a.pem");
    // Certificates inside a frontend block are converted too, both the certificate and its
    // separate private key.
    cfg_cert_file *cf = h->FRONT_ARGS.first()->certs.first();
    EXPECT_STREQ(cf->filename, "/srv/q/b.pem");
    EXPECT_STREQ(cf->private_key, "/srv/q/b.key");
}
