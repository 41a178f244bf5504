// The multi-phrase index gives the same answer as one case-blind substring search per
// phrase.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "waf/pool.h"
#include "waf/phrase_index.h"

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
            const std::string text = word(24);
            const bool want = brute(pl.phrases, text);
            const bool got = idx ? mod_phrase_index_find(idx, text.data(), text.size()) : false;
            ASSERT_EQ(got, want) << "round " << round << " text " << text;
        }
    }
}

} // namespace
