// Red-black tree: the colour and black-height invariants after many inserts, in-order
// sequence, equal keys ordered by text, lookups.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "learn/rbtree.h"

namespace {

// Builds red-black trees through ngx_rbtree_insert, then walks their raw links to check structure,
// order and lookups. The fixture owns the nodes while the tree only links them, so nodes must stay
// at fixed addresses and the tree must be initialised again after they are freed. Each node
// carries its key and a pointer into its own text, both set before insertion because they decide
// its position. The text node comes first in the struct, which lets a walk cast a tree link back
// to the whole test node.
struct url_like {
    ngx_rbtree_text_node n; // header + text pointer, as the URL tree's nodes are laid out
    std::string text;
};

// Black height of the subtree, or -1 when a rule is broken.
int check_subtree(const ngx_rbtree_node_t *node, const ngx_rbtree_node_t *sentinel,
                  const ngx_rbtree_node_t *parent) {
    // The sentinel counts as one black level, so an empty tree yields 1 and a lone black root
    // yields 2.
    if (node == sentinel) return 1;
    // A rotation that forgets a parent link shows up here; the root is checked against nullptr.
    if (node->parent != parent) return -1;
    if (ngx_rbt_is_red(node) && (ngx_rbt_is_red(node->left) || ngx_rbt_is_red(node->right)))
        return -1;
    int l = check_subtree(node->left, sentinel, node);
    int r = check_subtree(node->right, sentinel, node);
    // A -1 from either side travels up to the root, as does a difference in black height.
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (ngx_rbt_is_black(node) ? 1 : 0);
}

void in_order(const ngx_rbtree_node_t *node, const ngx_rbtree_node_t *sentinel,
              std::vector<const url_like *> &out) {
    if (node == sentinel) return;
    in_order(node->left, sentinel, out);
    // The cast holds only while the tree node sits at offset zero of the text node and the text
    // node at offset zero of url_like.
    out.push_back(reinterpret_cast<const url_like *>(node));
    in_order(node->right, sentinel, out);
}

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        ngx_rbtree_init(&tree_, &sentinel_, ngx_open_file_cache_rbtree_insert_value);
    }
    url_like *add(uint64_t key, const std::string &text) {
        // The tree keeps raw pointers, so each node gets its own allocation; growing the vector
        // then moves the owners and not the nodes.
        nodes_.push_back(std::make_unique<url_like>());
        url_like *u = nodes_.back().get();
        // Zeroing covers the plain header alone, since wiping the std::string member would corrupt
        // it.
        memset(&u->n, 0, sizeof(u->n));
        u->text = text;
        u->n.node.key = key;
        // Points into the node's own string, which must not be changed while the node is linked.
        u->n.url = u->text.data();
        ngx_rbtree_insert(&tree_, &u->n.node);
        return u;
    }
    void expect_valid() {
        // A failed ASSERT returns from this helper but does not stop the calling test.
        ASSERT_TRUE(ngx_rbt_is_black(tree_.root));
        EXPECT_TRUE(ngx_rbt_is_black(&sentinel_));
        EXPECT_GT(check_subtree(tree_.root, &sentinel_, nullptr), 0);
    }
    ngx_rbtree_t tree_;
    ngx_rbtree_node_t sentinel_;
    std::vector<std::unique_ptr<url_like>> nodes_;
};

TEST_F(Tree, EmptyTreeAndFirstNode) {
    EXPECT_EQ(tree_.root, &sentinel_);
    EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, "/a", 1), nullptr);
    url_like *u = add(5, "/a");
    EXPECT_EQ(tree_.root, &u->n.node);
    EXPECT_TRUE(ngx_rbt_is_black(tree_.root));
    EXPECT_EQ(tree_.root->left, &sentinel_);
    EXPECT_EQ(tree_.root->right, &sentinel_);
    EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, "/a", 5), &u->n);
}

TEST_F(Tree, InvariantsHoldForEveryInsertOrder) {
    // Ascending, descending and shuffled keys exercise both rotation sides.
    const int n = 500;
    std::vector<uint64_t> orders[3];
    for (int i = 0; i < n; i++)
        orders[0].push_back(static_cast<uint64_t>(i));
    orders[1] = orders[0];
    std::reverse(orders[1].begin(), orders[1].end());
    orders[2] = orders[0];
    std::mt19937 rng(1234);
    std::shuffle(orders[2].begin(), orders[2].end(), rng);
    for (auto &order : orders) {
        // Between this line and the init below, the tree still links freed nodes, so nothing may
        // walk it here.
        nodes_.clear();
        ngx_rbtree_init(&tree_, &sentinel_, ngx_open_file_cache_rbtree_insert_value);
        for (size_t i = 0; i < order.size(); i++) {
            // Multiplying by 7919 modulo the prime 1000003 keeps the keys distinct, which the
            // strict comparison below relies on. Index 126 gives 997794 and index 127 wraps to
            // 5710, so the ascending order is really four rising runs.
            add(order[i] * 7919 % 1000003, "/u" + std::to_string(order[i]));
            if (i % 50 == 0) expect_valid();
        }
        expect_valid();
        std::vector<const url_like *> seq;
        in_order(tree_.root, &sentinel_, seq);
        ASSERT_EQ(seq.size(), order.size());
        for (size_t i = 1; i < seq.size(); i++)
            EXPECT_LT(seq[i - 1]->n.node.key, seq[i]->n.node.key);
        for (auto &u : nodes_)
            EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, u->text.c_str(), u->n.node.key), &u->n);
    }
}

TEST_F(Tree, EqualKeysAreOrderedByText) {
    // Many nodes share few keys (as CRC collisions would): order by key, then by text.
    std::vector<std::pair<uint64_t, std::string>> want;
    std::mt19937 rng(99);
    for (int i = 0; i < 300; i++) {
        uint64_t key = rng() % 4;
        // The index suffix makes every text unique, so the expected order has no ties.
        std::string text = "/p" + std::to_string(rng() % 100000) + "_" + std::to_string(i);
        add(key, text);
        want.emplace_back(key, text);
    }
    expect_valid();
    // Pairs sort by key, then by text byte by byte, so "/p12_" comes before "/p5_".
    std::sort(want.begin(), want.end());
    std::vector<const url_like *> seq;
    in_order(tree_.root, &sentinel_, seq);
    ASSERT_EQ(seq.size(), want.size());
    for (size_t i = 0; i < seq.size(); i++) {
        EXPECT_EQ(seq[i]->n.node.key, want[i].first);
        EXPECT_EQ(seq[i]->text, want[i].second);
    }
    for (auto &u : nodes_)
        EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, u->text.c_str(), u->n.node.key), &u->n);
    // Right key, wrong text; right text, wrong key.
    EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, "/nothere", 1), nullptr);
    // Keys were drawn from 0 to 3, so 17 is absent although the text exists.
    EXPECT_EQ(ngx_rbtree_text_lookup(&tree_, nodes_[0]->text.c_str(), 17), nullptr);
}

TEST_F(Tree, SameKeyAndTextKeepsBoth) {
    url_like *a = add(3, "/same");
    url_like *b = add(3, "/same");
    add(3, "/other");
    expect_valid();
    std::vector<const url_like *> seq;
    in_order(tree_.root, &sentinel_, seq);
    EXPECT_EQ(seq.size(), 3u);
    ngx_rbtree_text_node *found = ngx_rbtree_text_lookup(&tree_, "/same", 3);
    // Which duplicate the lookup meets first depends on the tree's shape, so either is accepted.
    EXPECT_TRUE(found == &a->n || found == &b->n);
}

} // namespace
