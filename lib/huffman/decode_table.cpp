// Decode tables for the canonical codes of a block.
//
// A lookup table of 2^k entries is indexed by the first k bits of the code
// space. A code of L <= k bits owns the 2^(k - L) entries that start with it,
// each holding its symbol. A longer code owns one entry of the table, shared
// with the other long codes of the same k-bit prefix, which holds the number
// of a node of an overflow tree (numbers from n up, n being the alphabet
// size); trees.child_zero/child_one of a node lead on for a next code bit of 0 or 1,
// to a symbol (below n) or a further node. The table is thus decoded with one
// access for a short code and one step per bit beyond k for a long one.
//
// Only complete codes are accepted: the weighted sum of the lengths, each
// code of length L counting 2^(16 - L), must be exactly 65536 (or 0, when no
// symbol is coded, which leaves the table untouched). Every other set of
// lengths, and any length above CODE_LENGTH_LIMIT, ends the run with
// "Bad table" before anything is written. A complete code is a prefix code:
// no long code passes through a slot that holds a symbol, and it needs at
// most n - 2 nodes, which fit the child arrays for n up to LITLEN_SYMBOLS; a
// node beyond the arrays (only possible for a larger n) is refused too.
#include "huffman/decode_table.h"

#include <algorithm>
#include <cassert>

namespace jov {

namespace {

constexpr std::uint32_t FULL_CODE_SPACE = 1u << CODE_LENGTH_LIMIT;

[[noreturn]] void refuse_lengths() { fatal_error("Bad table", nullptr); }

}  // namespace

// REQUIRES: lookup_table holds 2^lookup_bits entries (lookup_bits 8 or 12),
// and lengths holds symbol_count entries. Node numbers start at
// symbol_count, so a symbol_count above LITLEN_SYMBOLS leaves fewer nodes
// for the long codes than a complete code may need; such a code is refused.
void build_decode_table(std::uint16_t symbol_count, const std::uint8_t* lengths, int lookup_bits,
                        std::uint16_t* lookup_table, CodeTrees& trees) {
    assert(lookup_bits >= 1 && lookup_bits <= 15);
    const int k = lookup_bits;
    const int s = CODE_LENGTH_LIMIT - k;

    // Index 0 counts the unused symbols and is never looked at again.
    std::array<std::uint16_t, CODE_LENGTH_LIMIT + 1> count{};
    for (unsigned c = 0; c < symbol_count; ++c) {
        if (lengths[c] > CODE_LENGTH_LIMIT) refuse_lengths();
        ++count[lengths[c]];
    }

    // first[L]: the left-aligned first code of length L, in 16-bit arithmetic
    // as the codes themselves. The true weighted sum is kept beside it, since
    // an over-full code can wrap around to a multiple of 65536.
    std::array<std::uint16_t, CODE_LENGTH_LIMIT + 2> first{};
    std::uint32_t weight = 0;
    std::uint32_t short_weight = 0;
    for (int length = 1; length <= CODE_LENGTH_LIMIT; ++length) {
        const std::uint32_t span = static_cast<std::uint32_t>(count[length]) << (CODE_LENGTH_LIMIT - length);
        first[length + 1] = static_cast<std::uint16_t>(first[length] + span);
        weight += span;
        if (length <= k) short_weight += span;
    }
    if (static_cast<std::uint16_t>(weight) != 0 || weight > FULL_CODE_SPACE) refuse_lengths();
    if (weight == 0) return;

    // step[L]: table entries one code covers (L <= k, where first[L] becomes
    // a table index), or left-aligned code units (L > k).
    std::array<std::uint16_t, CODE_LENGTH_LIMIT + 1> step{};
    for (int length = 1; length <= k; ++length) {
        first[length] = static_cast<std::uint16_t>(first[length] >> s);
        step[length] = static_cast<std::uint16_t>(1u << (k - length));
    }
    for (int length = k + 1; length <= CODE_LENGTH_LIMIT; ++length) {
        step[length] = static_cast<std::uint16_t>(1u << (CODE_LENGTH_LIMIT - length));
    }

    // The entries after the short codes are the roots of the long codes'
    // trees; 0 there means no node yet. Short codes that fill the table leave
    // nothing to clear.
    const std::uint32_t table_size = 1u << k;
    const std::uint32_t tree_start = short_weight >> s;
    std::fill(lookup_table + tree_start, lookup_table + table_size, std::uint16_t{0});

    std::uint16_t next_node = symbol_count;
    const unsigned tree_mask = 1u << (CODE_LENGTH_LIMIT - 1 - k);
    for (std::uint16_t c = 0; c < symbol_count; ++c) {
        const int length = lengths[c];
        if (length == 0) continue;
        const auto next = static_cast<std::uint16_t>(first[length] + step[length]);
        if (length <= k) {
            std::fill(lookup_table + first[length], lookup_table + next, c);
        } else {
            // Walk the code's bits beyond the first k, making the nodes that
            // are missing; v's bit under tree_mask is the next bit to follow.
            std::uint16_t v = first[length];
            std::uint16_t* slot = &lookup_table[v >> s];
            for (int bit = k; bit < length; ++bit) {
                if (*slot == 0) {
                    if (next_node >= LITLEN_NODES) refuse_lengths();
                    trees.child_zero[next_node] = 0;
                    trees.child_one[next_node] = 0;
                    *slot = next_node++;
                }
                slot = (v & tree_mask) ? &trees.child_one[*slot] : &trees.child_zero[*slot];
                v = static_cast<std::uint16_t>(v << 1);
            }
            *slot = c;
        }
        first[length] = next;
    }
}

}  // namespace jov
