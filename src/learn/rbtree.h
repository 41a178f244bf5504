// Intrusive red-black tree with a caller-supplied placement function.
#pragma once

#include <stdint.h>

typedef uint64_t ngx_rbtree_key_t;

// Node header, placed at the start of the caller's node record.
struct ngx_rbtree_node_t {
    ngx_rbtree_key_t key;
    ngx_rbtree_node_t *left;
    ngx_rbtree_node_t *right;
    ngx_rbtree_node_t *parent;
    unsigned char color; // 1 red, 0 black
    unsigned char data;  // spare byte for the caller
};

typedef void (*ngx_rbtree_insert_pt)(ngx_rbtree_node_t *root, ngx_rbtree_node_t *node,
                                     ngx_rbtree_node_t *sentinel);

struct ngx_rbtree_t {
    ngx_rbtree_node_t *root;
    ngx_rbtree_node_t *sentinel;
    ngx_rbtree_insert_pt insert;
};

#define ngx_rbt_red(node) ((node)->color = 1)
#define ngx_rbt_black(node) ((node)->color = 0)
#define ngx_rbt_is_red(node) ((node)->color)
#define ngx_rbt_is_black(node) (!ngx_rbt_is_red(node))
#define ngx_rbtree_sentinel_init(node) ngx_rbt_black(node)

// sentinel: one black node shared as every leaf; the empty tree's root is the sentinel.
void ngx_rbtree_init(ngx_rbtree_t *tree, ngx_rbtree_node_t *sentinel, ngx_rbtree_insert_pt insert);
void ngx_rbtree_insert(ngx_rbtree_t *tree, ngx_rbtree_node_t *node);

// Nodes ordered by key, then by text: the node record starts with this layout
// (header, then a pointer to its NUL-terminated text).
struct ngx_rbtree_text_node {
    ngx_rbtree_node_t node;
    char *url;
};

// Placement by key, and for equal keys left when the new text compares below (strcmp).
void ngx_open_file_cache_rbtree_insert_value(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
                                             ngx_rbtree_node_t *sentinel);
// The node of a text-ordered tree with this key and text, or none.
ngx_rbtree_text_node *ngx_rbtree_text_lookup(const ngx_rbtree_t *tree, const char *url,
                                             ngx_rbtree_key_t key);
