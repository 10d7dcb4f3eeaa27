// Length-limited canonical Huffman codes for the three alphabets of a block.
//
// The tree is built with a binary min-heap of symbol and node numbers keyed
// by frequency; numbers below the alphabet size n are symbols, numbers from n
// up are internal nodes, whose links go into the caller's trees and whose
// frequencies go into the caller's frequency array after the n symbols.
// Leaves are tallied per depth with every depth beyond CODE_LENGTH_LIMIT
// counted at the limit; when that leaves the counts over-full, they are
// repaired one unit at a time (each step reported to the caller) into a
// complete code. Lengths are then handed out to the symbols in
// the order they left the heap, least frequent first, so the longest codes go
// to the rarest symbols; the codes follow canonically from the lengths.
//
// Nothing is allocated: the heap and the counters are fixed arrays of a
// builder on the stack, and the leaf order lives in the caller's code array
// until the codes overwrite it.
#include <cassert>
#include <functional>

#include "huffman/code_builder.h"

namespace jov {

namespace {

// The working state of one code construction.
struct CodeBuilder {
    CodeBuilder(CodeTrees& code_trees, const std::function<void()>& on_repair)
        : trees(code_trees), repaired(on_repair) {}

    CodeTrees& trees;
    const std::function<void()>& repaired;
    // node_heap[1..heap_count] is the heap; entry 0 is unused.
    std::array<std::uint16_t, LITLEN_SYMBOLS + 1> node_heap;
    std::uint16_t heap_count;
    // depth_counts[L]: leaves at depth L while tallying, symbols of length L after.
    std::array<std::uint16_t, CODE_LENGTH_LIMIT + 1> depth_counts;
    std::uint16_t tree_depth = 0;
    std::uint16_t next_node;

    // The alphabet being built and the caller's arrays for it.
    std::uint16_t alphabet_size;
    std::uint16_t* node_freqs;
    std::uint8_t* code_lengths;
    std::uint16_t* leaf_order;  // the caller's code array, free until the codes are written
    std::uint16_t leaf_count;

    // Restores the heap order below position p. On equal frequencies the left
    // child is taken, and an entry stays above children of equal frequency.
    void heap_sift_down(std::uint16_t p) {
        const std::uint16_t v = node_heap[p];
        while (2 * p <= heap_count) {
            std::uint16_t q = static_cast<std::uint16_t>(2 * p);
            if (q < heap_count && node_freqs[node_heap[q]] > node_freqs[node_heap[q + 1]]) ++q;
            if (node_freqs[v] <= node_freqs[node_heap[q]]) break;
            node_heap[p] = node_heap[q];
            p = q;
        }
        node_heap[p] = v;
    }

    // Counts the leaves below node per depth; depths beyond the limit count at
    // the limit. Recurses once per tree level, at most n - 1 deep.
    void tally_leaf_depths(std::uint16_t node) {
        if (node < alphabet_size) {
            ++depth_counts[tree_depth > CODE_LENGTH_LIMIT ? CODE_LENGTH_LIMIT : tree_depth];
            return;
        }
        ++tree_depth;
        tally_leaf_depths(trees.child_zero[node]);
        tally_leaf_depths(trees.child_one[node]);
        --tree_depth;
    }

    // Sets the code lengths from the tree below root, none longer than the limit.
    void limit_code_lengths(std::uint16_t root) {
        depth_counts.fill(0);
        tally_leaf_depths(root);

        // Kraft sum in units of 2^-16, modulo 2^16: a complete code gives 0, and
        // leaves pulled up to the limit leave the excess.
        std::uint16_t total = 0;
        for (int length = CODE_LENGTH_LIMIT; length >= 1; --length) {
            total = static_cast<std::uint16_t>(total + (depth_counts[length] << (CODE_LENGTH_LIMIT - length)));
        }
        // Each step moves one leaf from the limit under a shorter leaf, which it
        // pushes one level down: the number of codes stays, the sum drops by one.
        while (total != 0) {
            if (repaired) repaired();
            --depth_counts[CODE_LENGTH_LIMIT];
            for (int length = CODE_LENGTH_LIMIT - 1; length >= 1; --length) {
                if (depth_counts[length] != 0) {
                    --depth_counts[length];
                    depth_counts[length + 1] = static_cast<std::uint16_t>(depth_counts[length + 1] + 2);
                    break;
                }
            }
            --total;
        }

        std::uint16_t next_leaf = 0;
        for (int length = CODE_LENGTH_LIMIT; length >= 1; --length) {
            for (std::uint16_t k = depth_counts[length]; k != 0; --k) {
                code_lengths[leaf_order[next_leaf++]] = static_cast<std::uint8_t>(length);
            }
        }
    }

    // Canonical codes: codes of one length are consecutive in symbol order, and
    // each length starts where the shorter ones ended, doubled.
    void assign_canonical_codes(std::uint16_t* codes) {
        std::array<std::uint16_t, CODE_LENGTH_LIMIT + 2> next_code{};
        for (int length = 1; length <= CODE_LENGTH_LIMIT; ++length) {
            next_code[length + 1] = static_cast<std::uint16_t>((next_code[length] + depth_counts[length]) << 1);
        }
        for (std::uint16_t i = 0; i < alphabet_size; ++i) {
            codes[i] = next_code[code_lengths[i]]++;
        }
    }

    // REQUIRES: n <= LITLEN_SYMBOLS; freqs has 2n - 1 entries, lengths and codes
    // n; the frequencies sum to less than 65536.
    std::uint16_t build(std::uint16_t n, std::uint16_t* freqs, std::uint8_t* lengths, std::uint16_t* codes) {
        assert(n <= LITLEN_SYMBOLS);
        alphabet_size = n;
        node_freqs = freqs;
        code_lengths = lengths;

        heap_count = 0;
        node_heap[1] = 0;
        for (std::uint16_t i = 0; i < n; ++i) {
            lengths[i] = 0;
            if (freqs[i] != 0) node_heap[++heap_count] = i;
        }
        if (heap_count < 2) {
            codes[node_heap[1]] = 0;
            return node_heap[1];
        }

        for (std::uint16_t p = static_cast<std::uint16_t>(heap_count / 2); p >= 1; --p) heap_sift_down(p);

        // Each round takes the two smallest entries i and j and replaces them by
        // a new node k; the second is overwritten in place at the top.
        leaf_order = codes;
        leaf_count = 0;
        next_node = n;
        std::uint16_t k;
        do {
            const std::uint16_t i = node_heap[1];
            if (i < n) leaf_order[leaf_count++] = i;
            node_heap[1] = node_heap[heap_count--];
            heap_sift_down(1);
            const std::uint16_t j = node_heap[1];
            if (j < n) leaf_order[leaf_count++] = j;
            k = next_node++;
            freqs[k] = static_cast<std::uint16_t>(freqs[i] + freqs[j]);
            node_heap[1] = k;
            heap_sift_down(1);
            trees.child_zero[k] = i;
            trees.child_one[k] = j;
        } while (heap_count > 1);

        limit_code_lengths(k);
        assign_canonical_codes(codes);
        return k;
    }
};

}  // namespace

std::uint16_t build_huffman_code(std::uint16_t n, std::uint16_t* freqs, std::uint8_t* lengths, std::uint16_t* codes,
                                 CodeTrees& trees, const std::function<void()>& repaired) {
    CodeBuilder builder(trees, repaired);
    return builder.build(n, freqs, lengths, codes);
}

}  // namespace jov
