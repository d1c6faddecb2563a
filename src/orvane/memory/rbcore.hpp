// The red-black core of blockfit's free-block tree: nodes, rotations,
// insertion and deletion with their repairs, the searches, the chains of
// equal-size blocks, and a validator of everything below. Pure C++: the
// stored block is an opaque `Block*` that this header never dereferences.
//
// Invariants
// ----------
// Every write (insert, remove, detach) leaves the tree in this state, and in
// checked builds (ORVANE_CHECKED) `verify` proves it after each of them.
//
//  Colours. Every tree node is red (0) or black (1); an empty position counts
//    as black. The root is black. No red node has a red child. Every path from
//    a node down to an empty position passes the same number of black nodes
//    (its black height). Hence the height is at most 2*log2(n+1) for n tree
//    nodes.
//
//  Order. The tree is a binary search tree on `size`, compared as unsigned
//    64-bit integers: everything in a node's left subtree is strictly smaller,
//    everything in its right subtree strictly larger. So each distinct size
//    has exactly one tree node.
//
//  Chains. Further blocks of a size hang off that size's tree node on a
//    singly linked list through `next_same`. The tree node holds the first
//    block inserted at its size until that block is removed; each later block
//    is pushed at the head of the chain, so the chain runs from newest to
//    oldest. When the tree node's block is removed, the chain head (the
//    newest) moves into the tree node, with its `created_ns`, and its chained
//    node leaves. Searches that answer one block answer the tree node's; a
//    listing gives the tree node's block and then the chain in order; a
//    removal by equality tries the tree node's block first, then the chain
//    from its head, and the first match goes. A chained node has the size of
//    its tree node, no tree links (parent, left and right null), and stays
//    red. Chains are finite.
//
//  Links. A tree node's `parent` is the node whose `left` or `right` points at
//    it, null for the root; a chained node's `parent` is null. Once a node has
//    left the tree, `parent` is free for the owner's use (blockfit links its
//    retired nodes through it). `left`, `right`, `next_same` and the root are
//    atomics so that searches may read them while a writer changes them; a
//    writer loads them relaxed (`ld`: it alone stores them) and stores them
//    with release ordering (`st`), so that a node is fully initialised before
//    any search can reach it through a link.
//
//  References. Every node, tree or chained, owns exactly one strong reference
//    to its block from the moment it is linked until it stops holding that
//    block. A removal hands that reference to the caller (`Removed::block`);
//    when a chain head moves into its tree node, its reference moves with it
//    unchanged. This header never takes or releases a reference itself: the
//    owner takes one before `insert` and releases (or passes on) the one that
//    a removal returns, once it is safe to run the block's code.
//
//  Count. `Core::count` equals the number of nodes, tree and chained: the
//    number of blocks held.
//
//  Reclamation. A node that leaves the tree (`Removed::gone`, or every node
//    below a detached root) is not freed while a search that runs without the
//    owner's write lock may still be walking it: the owner retires it and
//    frees it only once no such search is in flight, since any search that
//    starts later begins at the current root and cannot reach it. Writers
//    serialise on the owner's lock; this header assumes one writer at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace orvane::rb {

inline constexpr int32_t kRed = 0;
inline constexpr int32_t kBlack = 1;

#ifdef ORVANE_CHECKED
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

template <class Block>
struct Node {
    Node* parent;  // tree parent; null at the root and on chains; the owner's once the node has left
    std::atomic<Node*> left;
    std::atomic<Node*> right;
    int32_t color;
    uint64_t size;
    Block* block;  // one strong reference, owned
    std::atomic<Node*> next_same;
    uint64_t created_ns;
};

template <class Block>
struct Core {
    std::atomic<Node<Block>*> root;
    uint64_t count;  // nodes, tree and chained
};

static_assert(sizeof(std::atomic<Node<void>*>) == sizeof(Node<void>*));
static_assert(std::atomic<Node<void>*>::is_always_lock_free);

// Writer-side link access. Loads are relaxed: links are stored only by
// writers, which the owner's lock orders one after another, so a writer
// always reads the latest value. Stores are releases: they pair with the
// acquire loads of searches that walk without the lock, so that a search that
// reaches a node through a link sees everything written before that store
// (the node's fields, and the owner's odd sequence value).
template <class N>
inline N* ld(const std::atomic<N*>& a) { return a.load(std::memory_order_relaxed); }
template <class N>
inline void st(std::atomic<N*>& a, N* v) { a.store(v, std::memory_order_release); }

template <class Block>
inline bool is_black(const Node<Block>* n) { return n == nullptr || n->color == kBlack; }

// ------------------------------------------------------------------ searches

// The tree node of exactly `size`, or null.
template <class Block>
Node<Block>* find_exact(const Core<Block>& c, uint64_t size) {
    Node<Block>* n = ld(c.root);
    while (n) {
        if (size == n->size) return n;
        n = size < n->size ? ld(n->left) : ld(n->right);
    }
    return nullptr;
}

// The tree node of the smallest size >= `size`, or null.
template <class Block>
Node<Block>* find_ceiling(const Core<Block>& c, uint64_t size) {
    Node<Block>* best = nullptr;
    Node<Block>* n = ld(c.root);
    while (n) {
        if (n->size < size) {
            n = ld(n->right);
        } else {
            if (!best || n->size < best->size) best = n;
            n = ld(n->left);
        }
    }
    return best;
}

template <class Block>
Node<Block>* minimum(Node<Block>* n) {
    for (Node<Block>* l = ld(n->left); l; l = ld(n->left)) n = l;
    return n;
}

// Tree nodes on the longest path down from `n` (chains do not count).
template <class Block>
int32_t height(const Node<Block>* n) {
    if (!n) return 0;
    int32_t l = height<Block>(ld(n->left));
    int32_t r = height<Block>(ld(n->right));
    return 1 + (l > r ? l : r);
}

// ------------------------------------------------------------------ validator

namespace detail {

template <class Block>
struct Checker {
    uint64_t visited = 0;
    uint64_t limit;  // more nodes than the count: stop, a cycle may be there
    const char* broken = nullptr;

    bool fail(const char* rule) {
        if (!broken) broken = rule;
        return false;
    }

    bool chain(const Node<Block>* n) {
        for (const Node<Block>* c = ld(n->next_same); c; c = ld(c->next_same)) {
            if (++visited > limit) return fail("count: more nodes than the count (or a cycle)");
            if (c->parent || ld(c->left) || ld(c->right)) return fail("chain: a chained node has tree links");
            if (c->color != kRed) return fail("chain: a chained node is not red");
            if (c->size != n->size) return fail("chain: a chained node's size differs from its tree node's");
            if (!c->block) return fail("reference: a chained node holds no block");
        }
        return true;
    }

    // Black height of the subtree at `n`, or -1 once a rule is broken. Sizes
    // in the subtree must lie strictly between the bounds that are set.
    int subtree(const Node<Block>* n, const Node<Block>* parent, const uint64_t* lo, const uint64_t* hi,
                int depth) {
        if (!n) return 0;
        if (depth > 2 * 64 + 2) return fail("colours: deeper than any red-black tree"), -1;
        if (++visited > limit) return fail("count: more nodes than the count (or a cycle)"), -1;
        if (n->parent != parent) return fail("links: a node's parent link does not point to its parent"), -1;
        if (n->color != kRed && n->color != kBlack) return fail("colours: a node is neither red nor black"), -1;
        if ((lo && !(*lo < n->size)) || (hi && !(n->size < *hi)))
            return fail("order: sizes out of order (or a size twice)"), -1;
        if (!n->block) return fail("reference: a tree node holds no block"), -1;
        const Node<Block>* l = ld(n->left);
        const Node<Block>* r = ld(n->right);
        if (n->color == kRed && ((l && l->color == kRed) || (r && r->color == kRed)))
            return fail("colours: a red node has a red child"), -1;
        if (!chain(n)) return -1;
        int bl = subtree(l, n, lo, &n->size, depth + 1);
        if (bl < 0) return -1;
        int br = subtree(r, n, &n->size, hi, depth + 1);
        if (br < 0) return -1;
        if (bl != br) return fail("colours: black heights differ between paths"), -1;
        return bl + (n->color == kBlack ? 1 : 0);
    }
};

}  // namespace detail

// The first broken invariant (a message that names the rule), or null when
// the tree keeps them all. Reads only; needs no lock but the writer's.
template <class Block>
const char* violation(const Core<Block>& c) {
    detail::Checker<Block> k;
    k.limit = c.count;
    const Node<Block>* root = ld(c.root);
    if (root && root->parent) return "links: the root has a parent";
    if (root && root->color != kBlack) return "colours: the root is not black";
    if (k.subtree(root, nullptr, nullptr, nullptr, 0) < 0) return k.broken;
    if (k.visited != c.count) return "count: the count differs from the number of nodes";
    return nullptr;
}

// In checked builds, stop the process loudly when a write broke an invariant:
// that is a bug in this code, and going on would corrupt memory.
template <class Block>
inline void verify(const Core<Block>& c, const char* after) {
    if constexpr (kChecked) {
        if (const char* broken = violation(c)) {
            std::fprintf(stderr, "orvane: red-black tree invariant broken after %s: %s\n", after, broken);
            std::fflush(stderr);
            std::abort();
        }
    }
}

// ------------------------------------------------------------------ rotations and repairs

namespace detail {

template <class Block>
void replace_child(Core<Block>& c, Node<Block>* parent, Node<Block>* old_child, Node<Block>* new_child) {
    if (!parent)
        st(c.root, new_child);
    else if (old_child == ld(parent->left))
        st(parent->left, new_child);
    else
        st(parent->right, new_child);
}

template <class Block>
void rotate_left(Core<Block>& c, Node<Block>* x) {
    Node<Block>* y = ld(x->right);
    Node<Block>* yl = ld(y->left);
    st(x->right, yl);
    if (yl) yl->parent = x;
    y->parent = x->parent;
    replace_child(c, x->parent, x, y);
    st(y->left, x);
    x->parent = y;
}

template <class Block>
void rotate_right(Core<Block>& c, Node<Block>* x) {
    Node<Block>* y = ld(x->left);
    Node<Block>* yr = ld(y->right);
    st(x->left, yr);
    if (yr) yr->parent = x;
    y->parent = x->parent;
    replace_child(c, x->parent, x, y);
    st(y->right, x);
    x->parent = y;
}

template <class Block>
void fixup_insert(Core<Block>& c, Node<Block>* z) {
    while (z->parent && z->parent->color == kRed) {
        Node<Block>* p = z->parent;
        Node<Block>* g = p->parent;  // p is red, so not the root
        if (p == ld(g->left)) {
            Node<Block>* y = ld(g->right);
            if (y && y->color == kRed) {
                p->color = kBlack;
                y->color = kBlack;
                g->color = kRed;
                z = g;
            } else {
                if (z == ld(p->right)) {
                    z = p;
                    rotate_left(c, z);
                }
                z->parent->color = kBlack;
                z->parent->parent->color = kRed;
                rotate_right(c, z->parent->parent);
            }
        } else {
            Node<Block>* y = ld(g->left);
            if (y && y->color == kRed) {
                p->color = kBlack;
                y->color = kBlack;
                g->color = kRed;
                z = g;
            } else {
                if (z == ld(p->left)) {
                    z = p;
                    rotate_right(c, z);
                }
                z->parent->color = kBlack;
                z->parent->parent->color = kRed;
                rotate_left(c, z->parent->parent);
            }
        }
    }
    ld(c.root)->color = kBlack;
}

template <class Block>
void transplant(Core<Block>& c, Node<Block>* u, Node<Block>* v) {
    replace_child(c, u->parent, u, v);
    if (v) v->parent = u->parent;
}

// x takes the vacated position (it may be null); p is that position's parent.
template <class Block>
void fixup_delete(Core<Block>& c, Node<Block>* x, Node<Block>* p) {
    while (x != ld(c.root) && is_black(x)) {
        if (!p) break;
        if (x == ld(p->left)) {
            Node<Block>* w = ld(p->right);
            if (w && w->color == kRed) {
                w->color = kBlack;
                p->color = kRed;
                rotate_left(c, p);
                w = ld(p->right);
            }
            if (!w) {
                x = p;
                p = x->parent;
                continue;
            }
            if (is_black(ld(w->left)) && is_black(ld(w->right))) {
                w->color = kRed;
                x = p;
                p = x->parent;
                continue;
            }
            if (is_black(ld(w->right))) {
                if (Node<Block>* wl = ld(w->left)) wl->color = kBlack;
                w->color = kRed;
                rotate_right(c, w);
                w = ld(p->right);
                if (!w) {
                    x = ld(c.root);
                    continue;
                }
            }
            w->color = p->color;
            p->color = kBlack;
            if (Node<Block>* wr = ld(w->right)) wr->color = kBlack;
            rotate_left(c, p);
            x = ld(c.root);
        } else {
            Node<Block>* w = ld(p->left);
            if (w && w->color == kRed) {
                w->color = kBlack;
                p->color = kRed;
                rotate_right(c, p);
                w = ld(p->left);
            }
            if (!w) {
                x = p;
                p = x->parent;
                continue;
            }
            if (is_black(ld(w->left)) && is_black(ld(w->right))) {
                w->color = kRed;
                x = p;
                p = x->parent;
                continue;
            }
            if (is_black(ld(w->left))) {
                if (Node<Block>* wr = ld(w->right)) wr->color = kBlack;
                w->color = kRed;
                rotate_left(c, w);
                w = ld(p->left);
                if (!w) {
                    x = ld(c.root);
                    continue;
                }
            }
            w->color = p->color;
            p->color = kBlack;
            if (Node<Block>* wl = ld(w->left)) wl->color = kBlack;
            rotate_right(c, p);
            x = ld(c.root);
        }
    }
    if (x) x->color = kBlack;
}

// Unlink tree node z (its chain already empty) and rebalance.
template <class Block>
void unlink(Core<Block>& c, Node<Block>* z) {
    Node<Block>* x;
    Node<Block>* xp;
    int32_t orig = z->color;
    if (!ld(z->left)) {
        x = ld(z->right);
        xp = z->parent;
        transplant(c, z, x);
    } else if (!ld(z->right)) {
        x = ld(z->left);
        xp = z->parent;
        transplant(c, z, x);
    } else {
        Node<Block>* y = minimum(ld(z->right));
        orig = y->color;
        x = ld(y->right);
        if (y->parent == z) {
            xp = y;
            if (x) x->parent = y;
        } else {
            xp = y->parent;
            transplant(c, y, x);
            Node<Block>* zr = ld(z->right);
            st(y->right, zr);
            if (zr) zr->parent = y;
        }
        transplant(c, z, y);
        Node<Block>* zl = ld(z->left);
        st(y->left, zl);
        if (zl) zl->parent = y;
        y->color = z->color;
    }
    if (orig == kBlack) fixup_delete(c, x, xp);
}

}  // namespace detail

// ------------------------------------------------------------------ writes

// Store `node` (fresh: zeroed links, red, its block's reference already
// taken) under its size. `existing` is find_exact(c, node->size), looked up
// by the caller before it made the node: the node joins that node's chain at
// the head, or else becomes a new tree node.
template <class Block>
void insert(Core<Block>& c, Node<Block>* existing, Node<Block>* node) {
    if (existing) {
        st(node->next_same, ld(existing->next_same));
        st(existing->next_same, node);
    } else if (Node<Block>* cur = ld(c.root)) {
        for (;;) {
            std::atomic<Node<Block>*>& link = node->size < cur->size ? cur->left : cur->right;
            Node<Block>* next = ld(link);
            if (!next) {
                node->parent = cur;
                st(link, node);
                break;
            }
            cur = next;
        }
        detail::fixup_insert(c, node);
    } else {
        node->color = kBlack;
        st(c.root, node);
    }
    c.count += 1;
    verify(c, "insert");
}

// What a removal leaves: the node that left the tree (to be reclaimed by the
// owner, never freed while a search may hold it) and the block whose
// reference passes to the caller.
template <class Block>
struct Removed {
    Node<Block>* gone;
    Block* block;
};

// Remove the block held by tree node `node`: the chain head moves into the
// node, or, with no chain, the node leaves the tree.
template <class Block>
Removed<Block> remove_held(Core<Block>& c, Node<Block>* node) {
    Removed<Block> out{node, node->block};
    if (Node<Block>* head = ld(node->next_same)) {
        st(node->next_same, ld(head->next_same));
        node->block = head->block;  // the chained node's reference moves with it
        node->created_ns = head->created_ns;
        out.gone = head;
    } else {
        detail::unlink(c, node);
    }
    c.count -= 1;
    verify(c, "a removal from a tree node");
    return out;
}

// Remove chained node `cur`, which follows `prev` (its tree node or a chained node).
template <class Block>
Removed<Block> remove_chained(Core<Block>& c, Node<Block>* prev, Node<Block>* cur) {
    st(prev->next_same, ld(cur->next_same));
    c.count -= 1;
    verify(c, "a removal from a chain");
    return {cur, cur->block};
}

// Empty the tree; returns the old root, whose nodes (and their references)
// now belong to the caller.
template <class Block>
Node<Block>* detach(Core<Block>& c) {
    Node<Block>* root = ld(c.root);
    if (root) st(c.root, static_cast<Node<Block>*>(nullptr));
    c.count = 0;
    verify(c, "clear");
    return root;
}

}  // namespace orvane::rb
