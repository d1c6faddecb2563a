// Drives the red-black core (src/orvane/memory/rbcore.hpp) without Python.
//
//   rbcore_check valid           random writes against a std::map model; the
//                                validator must accept every state reached
//   rbcore_check break CASE      build a tree, break one invariant by hand,
//                                print what the validator reports
//   rbcore_check write-after     break the count, then insert: a checked build
//                                aborts naming the rule, others carry on
#include "rbcore.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace rb = orvane::rb;

// Payload a node points at; id is its index in g_blocks, and the checks compare blocks by pointer.
struct Blk {
    int id;
};
using N = rb::Node<Blk>;
using C = rb::Core<Blk>;

// Every block make has created, kept so that finish can delete them after the tree nodes are gone.
static std::vector<Blk*> g_blocks;

// Returns a fresh, unlinked node of the given size that owns a new block; insert is what links it
// into a tree.
static N* make(uint64_t size) {
    Blk* b = new Blk{static_cast<int>(g_blocks.size())};
    g_blocks.push_back(b);
    N* n = new N{};
    n->size = size;
    n->block = b;
    return n;
}

// Passes the node already holding this size, if any, to insert, so a repeated size joins that
// node's next_same chain instead of adding a tree node.
static void put(C& c, uint64_t size) { rb::insert(c, rb::find_exact(c, size), make(size)); }

// Post-order delete of the tree nodes, each together with its next_same chain; blocks are left to
// finish.
static void free_tree(N* n) {
    if (!n) return;
    free_tree(rb::ld(n->left));
    free_tree(rb::ld(n->right));
    for (N* m = rb::ld(n->next_same); m;) {
        // The link is read before m is deleted.
        N* next = rb::ld(m->next_same);
        delete m;
        m = next;
    }
    delete n;
}

static void finish(C& c) {
    free_tree(rb::detach(c));
    for (Blk* b : g_blocks) delete b;
}

[[noreturn]] static void die(const char* what, uint64_t step) {
    std::printf("FAIL at step %" PRIu64 ": %s\n", step, what);
    std::exit(1);
}

// Random inserts and removals over few sizes (so chains form) and sizes at the
// top of the unsigned range; after each write the validator must be silent and
// the searches must agree with the model.
static int valid() {
    C c{};
    // Index 0 is the tree node's block, and later entries follow chain order; for example,
    // inserting A, B, C of size 7 gives [A, C, B].
    std::map<uint64_t, std::vector<Blk*>> model;  // size -> blocks, tree node's first
    std::mt19937_64 rng(12345);
    const uint64_t high[] = {UINT64_C(0x7fffffffffffffff), UINT64_C(0x8000000000000000), UINT64_MAX - 1,
                             UINT64_MAX};
    // One pick in five is one of the four sizes at the top of the range, and the rest fall in
    // 0..299, so sizes repeat and chains form.
    auto pick = [&]() -> uint64_t { return rng() % 5 == 0 ? high[rng() % 4] : rng() % 300; };
    for (uint64_t step = 0; step < 40000; ++step) {
        uint64_t size = pick();
        // 0-4 inserts (50%), 5-7 removes the ceiling's tree node (30%), 8-9 removes a chain's last
        // node (20%).
        unsigned op = rng() % 10;
        if (op < 5) {
            N* existing = rb::find_exact(c, size);
            N* node = make(size);
            rb::insert(c, existing, node);
            auto& v = model[size];
            if (v.empty())
                v.push_back(node->block);
            else
                v.insert(v.begin() + 1, node->block);  // newest at the head of the chain
        } else if (op < 8) {
            // The result must match std::map::lower_bound, the smallest size at or above the
            // request; with sizes {5, 9}, a request for 6 gives 9.
            N* node = rb::find_ceiling(c, size);
            auto it = model.lower_bound(size);
            if ((node == nullptr) != (it == model.end())) die("find_ceiling disagrees", step);
            if (!node) continue;
            if (node->size != it->first || node->block != it->second.front()) die("wrong ceiling", step);
            rb::Removed<Blk> r = rb::remove_held(c, node);
            if (r.block != it->second.front()) die("remove_held returned the wrong block", step);
            it->second.erase(it->second.begin());
            if (it->second.empty()) model.erase(it);
            delete r.gone;
        } else {
            N* node = rb::find_exact(c, size);
            auto it = model.find(size);
            if ((node == nullptr) != (it == model.end())) die("find_exact disagrees", step);
            // Only chained nodes are removed on this path, so a size with no chain is skipped.
            if (!node || !rb::ld(node->next_same)) continue;
            // remove the last (oldest) chained block
            N* prev = node;
            N* cur = rb::ld(node->next_same);
            while (rb::ld(cur->next_same)) prev = cur, cur = rb::ld(cur->next_same);
            rb::Removed<Blk> r = rb::remove_chained(c, prev, cur);
            if (r.block != it->second.back()) die("remove_chained returned the wrong block", step);
            it->second.pop_back();
            delete r.gone;
        }
        // Checked after every write, so a failure names the first step that broke the tree.
        if (const char* broken = rb::violation(c)) die(broken, step);
        uint64_t count = 0;
        for (auto& [s, v] : model) count += v.size();
        if (count != c.count) die("count differs from the model", step);
    }
    std::printf("ok %" PRIu64 " height %d\n", c.count, rb::height<Blk>(rb::ld(c.root)));
    finish(c);
    return 0;
}

// Pre-order list of the tree nodes.
static void nodes(N* n, std::vector<N*>& out) {
    if (!n) return;
    out.push_back(n);
    nodes(rb::ld(n->left), out);
    nodes(rb::ld(n->right), out);
}

static int broken(const char* what) {
    C c{};
    for (uint64_t s = 1; s <= 40; ++s) put(c, s * 10);
    // Size 200 already exists from the loop above, so these three calls give it three chained
    // nodes, and chained->next_same below is non-null.
    for (int i = 0; i < 3; ++i) put(c, 200);  // a chain of three under 200
    if (const char* v = rb::violation(c)) {
        std::printf("FAIL: the intact tree is reported broken: %s\n", v);
        return 1;
    }
    std::vector<N*> all;
    nodes(rb::ld(c.root), all);
    N* root = rb::ld(c.root);
    N* chained = rb::ld(rb::find_exact(c, 200)->next_same);
    N* red_leaf = nullptr;
    N* red_inner = nullptr;
    // Takes the first red leaf and the first red inner node in pre-order; the cases below need
    // both.
    for (N* n : all) {
        bool leaf = !rb::ld(n->left) && !rb::ld(n->right);
        if (n->color == rb::kRed && leaf && !red_leaf) red_leaf = n;
        if (n->color == rb::kRed && !leaf && !red_inner) red_inner = n;
    }
    if (!red_leaf || !red_inner) {
        std::printf("FAIL: the sample tree lacks a red leaf or a red inner node\n");
        return 1;
    }
    N* left = rb::ld(root->left);
    if (!std::strcmp(what, "root-red")) {
        root->color = rb::kRed;
    } else if (!std::strcmp(what, "red-red")) {
        N* child = rb::ld(red_inner->left) ? rb::ld(red_inner->left) : rb::ld(red_inner->right);
        child->color = rb::kRed;
    } else if (!std::strcmp(what, "black-height")) {
        // Adds one black node on the paths through this leaf only, so the black heights of the
        // paths differ.
        red_leaf->color = rb::kBlack;
    } else if (!std::strcmp(what, "colour-value")) {
        left->color = 7;
    } else if (!std::strcmp(what, "order")) {
        // Sizes of the root and its left child are swapped, so the left child's size now exceeds
        // the root's.
        std::swap(root->size, left->size);
    } else if (!std::strcmp(what, "duplicate")) {
        left->size = root->size;
    } else if (!std::strcmp(what, "parent")) {
        left->parent = left;
    } else if (!std::strcmp(what, "root-parent")) {
        root->parent = left;
    } else if (!std::strcmp(what, "count-high")) {
        c.count += 1;
    } else if (!std::strcmp(what, "count-low")) {
        c.count -= 1;
    } else if (!std::strcmp(what, "chain-links")) {
        // Gives a chained node a child link into the tree.
        rb::st(chained->left, red_leaf);
    } else if (!std::strcmp(what, "chain-colour")) {
        chained->color = rb::kBlack;
    } else if (!std::strcmp(what, "chain-size")) {
        chained->size += 1;
    } else if (!std::strcmp(what, "chain-cycle")) {
        // The second chained node now points back to the first, which makes a two-node loop.
        rb::st(rb::ld(chained->next_same)->next_same, chained);
    } else if (!std::strcmp(what, "no-block")) {
        red_leaf->block = nullptr;
    } else {
        std::printf("FAIL: unknown case %s\n", what);
        return 2;
    }
    const char* v = rb::violation(c);
    std::printf("%s\n", v ? v : "(nothing reported)");
    return 0;  // the tree is left broken: freeing it could loop
}

static int write_after() {
    C c{};
    for (uint64_t s = 1; s <= 5; ++s) put(c, s);
    c.count += 2;
    put(c, 3);
    std::printf("carried on\n");
    // Restores the true count before the tree is freed.
    c.count -= 2;
    finish(c);
    return 0;
}

int main(int argc, char** argv) {
    // Exit codes: 0 means the run finished, 1 means a check failed, and 2 means a usage error or
    // an unknown case.
    if (argc == 2 && !std::strcmp(argv[1], "valid")) return valid();
    if (argc == 3 && !std::strcmp(argv[1], "break")) return broken(argv[2]);
    if (argc == 2 && !std::strcmp(argv[1], "write-after")) return write_after();
    std::fprintf(stderr, "usage: rbcore_check valid | break CASE | write-after\n");
    return 2;
}
