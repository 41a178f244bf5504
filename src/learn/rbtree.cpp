// Red-black tree insertion (nodes are never removed in this system).
#include "learn/rbtree.h"

#include <string.h>

namespace {

// Inserts nodes into a red-black tree whose leaves are one shared black sentinel, and finds nodes
// ordered by key and then text. ngx_rbtree_insert lets the tree's insert callback hang the node as
// a red leaf, then recolours and rotates upwards until no red node has a red parent. Child links
// are passed as pointers to members, so one rotate serves both directions. The placement callback
// and the lookup must descend by the same order, or stored nodes can no longer be found.
typedef ngx_rbtree_node_t *ngx_rbtree_node_t::*link;

// Rotation towards side `down` (left rotation: down = left, up = right). The child on the
// `up` side takes node's place.
void rotate(ngx_rbtree_node_t **root, ngx_rbtree_node_t *sentinel, ngx_rbtree_node_t *node,
            link down, link up) {
    ngx_rbtree_node_t *temp = node->*up;
    node->*up = temp->*down;
    // The sentinel stands for many leaves at once, so its parent is left alone; only a real
    // subtree is re-linked.
    if (temp->*down != sentinel) (temp->*down)->parent = node;
    temp->parent = node->parent;
    // The root has a null parent, so this test must come before those that read node->parent.
    if (node == *root)
        *root = temp;
    else if (node == node->parent->*down)
        node->parent->*down = temp;
    else
        node->parent->*up = temp;
    temp->*down = node;
    node->parent = temp;
}

// Order of the URL tree: key, then the texts byte-wise.
int text_order(const ngx_rbtree_node_t *a, const ngx_rbtree_node_t *b) {
    // Keys are unsigned 64-bit values, so they are compared; a difference could wrap or be cut
    // short in an int.
    if (a->key != b->key) return a->key < b->key ? -1 : 1;
    const ngx_rbtree_text_node *ta = reinterpret_cast<const ngx_rbtree_text_node *>(a);
    const ngx_rbtree_text_node *tb = reinterpret_cast<const ngx_rbtree_text_node *>(b);
    return strcmp(ta->url, tb->url);
}

} // namespace

void ngx_rbtree_init(ngx_rbtree_t *tree, ngx_rbtree_node_t *sentinel, ngx_rbtree_insert_pt insert) {
    memset(sentinel, 0, sizeof(*sentinel));
    ngx_rbtree_sentinel_init(sentinel);
    tree->root = sentinel;
    tree->sentinel = sentinel;
    tree->insert = insert;
}

void ngx_rbtree_insert(ngx_rbtree_t *tree, ngx_rbtree_node_t *node) {
    ngx_rbtree_node_t **root = &tree->root;
    ngx_rbtree_node_t *sentinel = tree->sentinel;
    // The callback expects a real node to compare with, so the first node is placed here and
    // coloured black as the root.
    if (*root == sentinel) {
        node->parent = nullptr;
        node->left = sentinel;
        node->right = sentinel;
        ngx_rbt_black(node);
        *root = node;
        return;
    }
    tree->insert(*root, node, sentinel);

    // Re-balance; each pass moves two levels up, so the loop ends at the root.
    while (node != *root && ngx_rbt_is_red(node->parent)) {
        ngx_rbtree_node_t *parent = node->parent;
        // A red parent is not the root, which is kept black, so the grandparent exists.
        ngx_rbtree_node_t *grand = parent->parent;
        // Mirror images: "near" is the parent's side under the grandparent.
        link near_side =
            parent == grand->left ? &ngx_rbtree_node_t::left : &ngx_rbtree_node_t::right;
        link far_side =
            parent == grand->left ? &ngx_rbtree_node_t::right : &ngx_rbtree_node_t::left;
        ngx_rbtree_node_t *uncle = grand->*far_side;
        // With a red uncle, recolouring keeps the number of black nodes on each path but may leave
        // grand red under a red parent, so the loop goes on from grand. The sentinel is black, so
        // a missing uncle leads to the rotations below.
        if (ngx_rbt_is_red(uncle)) {
            ngx_rbt_black(parent);
            ngx_rbt_black(uncle);
            ngx_rbt_red(grand);
            node = grand;
            continue;
        }
        // An inner grandchild is first turned into an outer one. Inserting 10, 5, 7: 7 takes the
        // place of 5, then the rotation at 10 leaves 7 as black root over red 5 and 10.
        if (node == parent->*far_side) {
            node = parent;
            rotate(root, sentinel, node, near_side, far_side);
        }
        ngx_rbt_black(node->parent);
        ngx_rbt_red(node->parent->parent);
        rotate(root, sentinel, node->parent->parent, far_side, near_side);
    }
    // The red-uncle case may have coloured the root red.
    ngx_rbt_black(*root);
}

void ngx_open_file_cache_rbtree_insert_value(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node,
                                             ngx_rbtree_node_t *sentinel) {
    ngx_rbtree_node_t **p;
    for (;;) { // descends one level per pass; ends at a leaf
        // An equal key and text goes right, so duplicates are stored, and the lookup returns
        // whichever it meets first.
        p = text_order(node, temp) < 0 ? &temp->left : &temp->right;
        if (*p == sentinel) break;
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    ngx_rbt_red(node);
}

ngx_rbtree_text_node *ngx_rbtree_text_lookup(const ngx_rbtree_t *tree, const char *url,
                                             ngx_rbtree_key_t key) {
    ngx_rbtree_node_t *node = tree->root;
    ngx_rbtree_node_t *sentinel = tree->sentinel;
    while (node != sentinel) {
        if (key != node->key) {
            node = key < node->key ? node->left : node->right;
            continue;
        }
        ngx_rbtree_text_node *t = reinterpret_cast<ngx_rbtree_text_node *>(node);
        int rc = strcmp(url, t->url);
        if (rc == 0) return t;
        node = rc < 0 ? node->left : node->right;
    }
    return nullptr;
}
