// The multi-phrase index gives the same answer as one case-blind substring search per
// phrase.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "waf/phrase_index.h"
#include "waf/pool.h"
#include "waf/regex.h"

namespace {

struct pool_list {
    nx_pool *pool = ngx_create_pool(1024);
    nx_array *list = ngx_array_create(pool, 2, sizeof(nx_str));
    std::vector<std::string> phrases;
    ~pool_list() { ngx_destroy_pool(pool); }
    void add(const std::string &p) {
        phrases.push_back(p);
        auto *d = static_cast<u_char *>(ngx_palloc(pool, p.size() + 1));
        memcpy(d, p.data(), p.size());
        d[p.size()] = 0;
        auto *slot = static_cast<nx_str *>(ngx_array_push(list));
        *slot = nx_str{p.size(), d};
    }
};

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c |= 0x20;
    return s;
}

// The reference: each phrase in turn, in the text up to its first NUL.
bool brute(const std::vector<std::string> &phrases, std::string text) {
    text = lower(text.substr(0, text.find('\0')));
    for (auto &p : phrases)
        if (!p.empty() && text.find(p) != std::string::npos) return true;
    return false;
}

TEST(PhraseIndex, Table) {
    pool_list pl;
    for (const char *p : {"/etc/passwd", "he", "she", "his", "hers", "nikto", "a\xc3\xa9z", "usr"})
        pl.add(p);
    mod_phrase_index *idx = mod_phrase_index_build(pl.pool, pl.list);
    ASSERT_NE(idx, nullptr);
    struct {
        std::string text;
        bool want;
    } cases[] = {
        {"", false},
        {"x", false},
        {"ushers", true}, // overlapping phrases through failure links
        {"h e", false},
        {"HIS", true}, // case-blind
        {"../../ETC/PASSWD", true},
        {"/etc/passw", false}, // a phrase cut at the end of the text
        {"Mozilla Nikto/2.1", true},
        {"A\xc3\xa9Z", true}, // bytes above 127 compared as they are
        {"a\xc3\x89z", false},
        {std::string("us\0r", 4), false}, // the search ends at a NUL
        {std::string("xx\0usr", 6), false},
        {"/us/usr", true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(mod_phrase_index_find(idx, c.text.data(), c.text.size()), c.want) << c.text;
        EXPECT_EQ(brute(pl.phrases, c.text), c.want) << c.text;
    }
}

TEST(PhraseIndex, EmptyListsAndPhrasesGiveNoIndex) {
    pool_list none;
    EXPECT_EQ(mod_phrase_index_build(none.pool, none.list), nullptr);
    pool_list empty;
    empty.add("");
    EXPECT_EQ(mod_phrase_index_build(empty.pool, empty.list), nullptr);
    EXPECT_FALSE(mod_phrase_index_find(nullptr, "abc", 3));
}

// What the quick pre-test answers from: the value's pair and byte sets.
bool may_occur(const mod_phrase_index *idx, const std::string &text) {
    nx_regex_subject subj;
    nx_regex_subject_init_len(&subj, reinterpret_cast<const u_char *>(text.data()), text.size());
    return mod_phrase_index_may_occur(idx, subj.pairs, subj.folded);
}

// Texts long enough for several four-byte steps of the search; the pair pre-test never
// rules out a phrase that is there.
TEST(PhraseIndex, AgreesWithPhraseByPhraseSearch) {
    std::mt19937 rng(12345);
    const char alphabet[] = "abcAB/.\0\xe9 ";
    auto word = [&](size_t max) {
        std::string s(1 + rng() % max, 'a');
        for (char &c : s)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        pool_list pl;
        const int n = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            std::string p = lower(word(5));
            if (p.find('\0') != std::string::npos) p = p.substr(0, p.find('\0'));
            if (!p.empty()) pl.add(p);
        }
        mod_phrase_index *idx = mod_phrase_index_build(pl.pool, pl.list);
        for (int t = 0; t < 50; ++t) {
            const std::string text = word(40);
            const bool want = brute(pl.phrases, text);
            const bool got = idx ? mod_phrase_index_find(idx, text.data(), text.size()) : false;
            ASSERT_EQ(got, want) << "round " << round << " text " << text;
            if (want) {
                ASSERT_TRUE(may_occur(idx, text.substr(0, text.find('\0'))))
                    << "round " << round << " text " << text;
            }
        }
    }
}

// The phrase lists of the Core Rule Set, when it is installed: every phrase planted in prose
// at each offset (the search takes four bytes per step), in mixed case, is found, and the
// pair pre-test lets it through; a phrase cut short is found only when the brute search
// finds it too. Ordinary prose holds a key pair of few lists.
TEST(PhraseIndex, RuleSetListsAgreeWithPhraseByPhraseSearch) {
    const std::string dir = "/usr/share/modsecurity-crs/rules/";
    DIR *d = opendir(dir.c_str());
    if (!d) GTEST_SKIP() << "modsecurity-crs is not installed";
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 5 && n.substr(n.size() - 5) == ".data") files.push_back(n);
    }
    closedir(d);
    ASSERT_FALSE(files.empty());
    const std::vector<std::string> prose = {
        "Thanks for your order, it will ship on Monday morning.",
        "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor 07",
        "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        "search=running+shoes&page=2&sort=price&order=asc&lang=en",
        "_ga=GA1.2.1234567890.1700000000; _gid=GA1.2.987654321.1700000000",
        "{\"id\": 42, \"name\": \"Widget\", \"price\": 19.99, \"tags\": [\"new\"]}",
    };
    std::mt19937 rng(3);
    size_t lists = 0, prose_keys = 0, prose_tests = 0;
    for (const std::string &f : files) {
        pool_list pl;
        std::ifstream in(dir + f);
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            if (line.empty() || line[0] == '#') continue;
            pl.add(lower(line));
        }
        mod_phrase_index *idx = mod_phrase_index_build(pl.pool, pl.list);
        if (!idx) continue;
        lists++;
        for (const std::string &p : pl.phrases) {
            for (size_t off = 0; off < 4; off++) {
                std::string t = prose[rng() % prose.size()].substr(0, off + 3 * (rng() % 4));
                std::string mixed = p;
                for (char &c : mixed)
                    if ((rng() & 1) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                t += mixed;
                t += prose[rng() % prose.size()].substr(0, rng() % 7);
                ASSERT_TRUE(mod_phrase_index_find(idx, t.data(), t.size()))
                    << f << " [" << t << "]";
                ASSERT_TRUE(may_occur(idx, t)) << f << " [" << t << "]";
            }
            const std::string cut = "x " + p.substr(0, p.size() - 1);
            ASSERT_EQ(mod_phrase_index_find(idx, cut.data(), cut.size()), brute(pl.phrases, cut))
                << f << " [" << cut << "]";
        }
        for (const std::string &t : prose) {
            ASSERT_EQ(mod_phrase_index_find(idx, t.data(), t.size()), brute(pl.phrases, t))
                << f << " [" << t << "]";
            if (brute(pl.phrases, t)) {
                ASSERT_TRUE(may_occur(idx, t)) << f << " [" << t << "]";
            }
            prose_tests++;
            prose_keys += may_occur(idx, t);
        }
    }
    EXPECT_GT(lists, 10u);
    // The keys are the pairs ordinary text is least likely to hold.
    EXPECT_LT(prose_keys * 4, prose_tests) << prose_keys << " of " << prose_tests;
}

} // namespace
