// Sliding-window match finder.
//
// text_window holds the member's input: positions scan_pos - 8192 ..
// scan_pos - 1 are the history, scan_pos on the look-ahead (bytes_ahead of
// them input, the rest left over from earlier fills). The dictionary is a
// compacted digital search tree over the strings that begin at the last
// 8191 positions, each cut at MAX_MATCH bytes. Every insertion walks the
// tree once and reports the longest earlier string agreeing with the one at
// scan_pos: its length in found_len and its window position in found_pos.
//
// Node numbers are 16-bit:
//   0                no node; dict_parent[0] is the lookup sentinel and
//                    chain_back[0] a scratch entry
//   1 .. 8191        branch nodes: taken from the list of those given back,
//                    or, when it is empty, the next never taken since the
//                    reset (fresh_node + 1), so that they are taken in the
//                    same order as from one list of 1 .. 8191
//   8192 + c         the root of all strings beginning with byte c
//   8192 .. 16383    the leaf of a position: its slot, 8192 + (pos mod 8192)
// Roots share numbers with leaves but live in other arrays: roots only in
// dict_depth/dict_fanout/dict_recent and as parents, leaves only in
// dict_parent/chain_fwd/chain_back, and a root is never a child.
//
// The child of node n continuing with byte c (at offset dict_depth[n]) hangs
// in the doubly linked chain headed by chain_fwd[chain_head(n, c)]; the
// first member's chain_back names the head entry, so unlinking never needs
// a special case. A child is recognised by its dict_parent.
//
// Invariants between calls:
//   - a leaf is in the tree exactly when its dict_parent is not 0; the tree
//     holds the positions scan_pos - 8191 .. scan_pos - 1 (and scan_pos after
//     insert_position), except those replaced by a newer position with the
//     same 256 leading bytes;
//   - a branch node has a parent, at least two children, a depth above its
//     parent's, and its dict_recent slot names a position below it that is
//     still in the window;
//   - RECENT_PENDING on a branch node means it holds a newer candidate than
//     its parent; the next climb through it or merge below it passes it on.
// Slots and positions compared here are all below 16384, so plain int
// arithmetic gives the same results as 16-bit signed values.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "stream/stream.h"
#include "lz/match_finder.h"

namespace jov {

namespace {

constexpr int FIRST_LEAF = WINDOW_SIZE;        // 8192; also the first root
constexpr int NODE_TABLE = DICT_NODE_ENTRIES;  // 16384 leaves and branch nodes
constexpr int ROOT_TABLE = DICT_ROOT_ENTRIES;  // 8448 branch nodes and roots
constexpr int CHAIN_HEADS = NODE_TABLE;        // first chain head entry
constexpr int CHAIN_TABLE = DICT_CHAIN_ENTRIES;
static_assert(CHAIN_TABLE == CHAIN_HEADS + (1 << DICT_CHAIN_HEAD_BITS) && CHAIN_TABLE <= 0x10000);
constexpr int SLOT_MASK = 0x7FFF;
constexpr int WINDOW_MOVE_BYTES = TEXT_UPPER_BYTES;  // 8448

// The chain of node n and byte c: a spread of n's number, its low bits
// flipped by c, so that one node's children never share a chain (the walk
// recognises a child by its parent alone) while the children of different
// nodes rarely do.
inline int chain_head(int n, int c) {
    const auto spread = (static_cast<std::uint32_t>(n) * 0x9E3779B1u) >> (32 - DICT_CHAIN_HEAD_BITS);
    return CHAIN_HEADS + static_cast<int>(spread ^ static_cast<std::uint32_t>(c));
}

}  // namespace

// Hangs r at the front of the chain for (q, c) and makes it q's child.
void MatchFinder::link_child(int q, int c, int r) {
    const int h = chain_head(q, c);
    const std::uint16_t t = chain_fwd[h];
    chain_fwd[h] = static_cast<std::uint16_t>(r);
    chain_fwd[r] = t;
    chain_back[t] = static_cast<std::uint16_t>(r);  // t = 0 writes the scratch entry
    chain_back[r] = static_cast<std::uint16_t>(h);
    dict_parent[r] = static_cast<std::uint16_t>(q);
    dict_fanout[q] = static_cast<std::uint8_t>(dict_fanout[q] + 1);
}

// Puts node in old's place in old's chain (old's own links are left as they
// were).
void MatchFinder::take_chain_place(int node, int old) {
    chain_back[node] = chain_back[old];
    chain_fwd[chain_back[old]] = static_cast<std::uint16_t>(node);
    chain_fwd[node] = chain_fwd[old];
    chain_back[chain_fwd[old]] = static_cast<std::uint16_t>(node);
}

void MatchFinder::unlink_from_chain(int node) {
    chain_fwd[chain_back[node]] = chain_fwd[node];
    chain_back[chain_fwd[node]] = chain_back[node];
}

// The string at scan_pos first differs from the one at found_pos after
// found_len bytes, inside the edge that ends at old: a new branch node of
// depth found_len takes old's place, with old and scan_pos's leaf below it.
void MatchFinder::split_edge(int old) {
    int node = spare_node;
    if (node != 0) {
        spare_node = chain_fwd[node];
    } else {
        node = ++fresh_node;
    }
    dict_fanout[node] = 0;
    take_chain_place(node, old);
    dict_parent[node] = dict_parent[old];
    dict_depth[node] = static_cast<std::uint8_t>(found_len);
    dict_recent[node] = static_cast<std::uint16_t>(scan_pos);
    link_child(node, text_window[found_pos + found_len], old);
    link_child(node, text_window[scan_pos + found_len], scan_pos);
}

namespace {

// The first offset from len on, below limit, where the strings at a and b
// differ, or limit; compared eight bytes at a time. Both strings lie in
// text_window up to limit (at most MAX_MATCH past scan_pos).
inline int agreeing_length(const std::uint8_t* a, const std::uint8_t* b, int len, int limit) {
    constexpr int STEP = 8;
    for (; len + STEP <= limit; len += STEP) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + len, STEP);
        std::memcpy(&y, b + len, STEP);
        if (x != y) {
            const std::uint64_t d = x ^ y;
            const int first = std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d);
            return len + first / 8;
        }
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

}  // namespace

std::uint16_t MatchFinder::find_child(std::uint16_t n, std::uint8_t c) {
    std::uint16_t r = chain_fwd[chain_head(n, c)];
    dict_parent[0] = n;  // sentinel: the walk stops at the end of the chain
    while (dict_parent[r] != n) r = chain_fwd[r];
    return r;
}

// Resets what a member's search could read before writing it: the roots'
// depths and candidates, every leaf's parent (a leaf is in the tree only
// when it has one), the spare list and the chain heads. What is left from
// the member before cannot reach the next one's output:
//   - a branch node's depth, fanout, candidate and parent are set by
//     split_edge when it is taken, before any of them is read;
//   - a root's fanout is counted up by link_child but never read (only
//     branch nodes are merged);
//   - a leaf's chain links are set by link_child when it is linked; the
//     links of a leaf without a parent are followed only from found_pos + 1,
//     a position of this member whose leaf this member replaced;
//   - dict_parent[0] and chain_back[0] are the sentinel and the scratch
//     entry, written before they are read.
// The window's bytes are not reset: see Compressor::window.
//
// Only what the member before can have written needs clearing: the leaves
// of the dirty_slots positions it inserted and the branch nodes up to
// fresh_node. A chain head that is not 0 names the first node of its
// chain, a node in the tree, whose chain_back names the head; clearing the
// head that each of those nodes' chain_back names (other entries' links are
// left as they were) clears every head. Many nodes, or a member that moved
// the window, clear the whole tables instead.
void MatchFinder::reset_dictionary() {
    for (int root = FIRST_LEAF; root < ROOT_TABLE; ++root) {
        dict_depth[root] = 1;
        dict_recent[root] = 0;
    }
    constexpr int CLEAR_ALL_NODES = 4096;
    if (dirty_slots + fresh_node >= CLEAR_ALL_NODES) {
        std::fill(dict_parent.begin() + FIRST_LEAF, dict_parent.begin() + NODE_TABLE, std::uint16_t{0});
        std::fill(chain_fwd.begin() + CHAIN_HEADS, chain_fwd.begin() + CHAIN_TABLE, std::uint16_t{0});
    } else {
        const auto clear_head = [this](int node) {
            const int back = chain_back[node];
            if (back >= CHAIN_HEADS) chain_fwd[back] = 0;
        };
        for (int node = 1; node <= fresh_node; ++node) clear_head(node);
        for (int leaf = FIRST_LEAF; leaf < FIRST_LEAF + dirty_slots; ++leaf) clear_head(leaf);
        std::fill(dict_parent.begin() + FIRST_LEAF, dict_parent.begin() + FIRST_LEAF + dirty_slots, std::uint16_t{0});
    }
    spare_node = 0;
    fresh_node = 0;
    dirty_slots = WINDOW_SIZE;  // until compress counts them
}

// Inserts scan_pos. On entry found_len and found_pos are the previous
// position's result (found_len possibly lowered by the caller); a length of
// 4 or more lets the search start below the root on the path of the leaf of
// found_pos + 1, with found_len - 1 bytes known to agree. On return
// found_len is 1 (no string in the tree begins with the two bytes at
// scan_pos; found_pos unchanged) or 2..256 with found_pos the window
// position of a string agreeing for found_len bytes.
void MatchFinder::insert_position() {
    const std::uint8_t* const text = text_window.data();
    const int pos = scan_pos;
    int len = found_len;
    int q;
    int r;

    if (len >= 4) {
        --len;
        r = (found_pos + 1) | WINDOW_SIZE;
        while (dict_parent[r] == 0) r = chain_fwd[r];  // follow replaced leaves
        q = dict_parent[r];
        while (dict_depth[q] >= len) {
            r = q;
            q = dict_parent[q];
        }
        // The new position goes to q and the run of marked ancestors above
        // it; the first unmarked branch node above them gets it marked.
        int t = q;
        while (dict_recent[t] & RECENT_PENDING) {
            dict_recent[t] = static_cast<std::uint16_t>(pos);
            t = dict_parent[t];
        }
        if (t < FIRST_LEAF) dict_recent[t] = static_cast<std::uint16_t>(pos | RECENT_PENDING);
    } else {
        q = FIRST_LEAF + text[pos];
        const std::uint8_t c = text[pos + 1];
        r = find_child(static_cast<std::uint16_t>(q), c);
        if (r == 0) {
            link_child(q, c, pos);
            found_len = 1;
            return;
        }
        len = 2;
    }

    for (;;) {
        int limit;
        int cand;
        if (r >= FIRST_LEAF) {
            limit = MAX_MATCH;
            cand = r;
        } else {
            limit = dict_depth[r];
            cand = dict_recent[r] & SLOT_MASK;
        }
        cand = window_form(cand);
        found_pos = static_cast<std::int16_t>(cand);
        len = agreeing_length(text + pos, text + cand, len, limit);
        if (len < limit) {
            found_len = static_cast<std::int16_t>(len);
            split_edge(r);
            return;
        }
        if (len >= MAX_MATCH) break;
        dict_recent[r] = static_cast<std::uint16_t>(pos);
        q = r;
        const std::uint8_t c = text[pos + len];
        r = find_child(static_cast<std::uint16_t>(q), c);
        if (r == 0) {
            link_child(q, c, pos);
            found_len = static_cast<std::int16_t>(len);
            return;
        }
        ++len;
    }

    // The leaf r agrees with scan_pos for all 256 bytes: scan_pos takes its
    // place, and the old leaf's chain_fwd leads to its successor.
    take_chain_place(pos, r);
    dict_parent[pos] = static_cast<std::uint16_t>(q);
    dict_parent[r] = 0;
    chain_fwd[r] = static_cast<std::uint16_t>(pos);
    found_len = MAX_MATCH;
}

// Takes out the leaf of slot scan_pos, the position that has just left the
// window; a parent left with one child is merged away, its candidate
// passed up to the marked ancestors and the first unmarked one above them.
void MatchFinder::remove_oldest() {
    const int s = scan_pos;
    if (dict_parent[s] == 0) return;
    unlink_from_chain(s);
    const int q = dict_parent[s];
    dict_parent[s] = 0;
    if (q >= FIRST_LEAF) return;
    dict_fanout[q] = static_cast<std::uint8_t>(dict_fanout[q] - 1);
    if (dict_fanout[q] > 1) return;

    const int w = window_form(dict_recent[q] & SLOT_MASK);
    int m = w;
    int a = dict_parent[q];
    while (dict_recent[a] & RECENT_PENDING) {
        const int v = window_form(dict_recent[a] & SLOT_MASK);
        if (v > m) m = v;
        dict_recent[a] = static_cast<std::uint16_t>(m | WINDOW_SIZE);
        a = dict_parent[a];
    }
    if (a < FIRST_LEAF) {
        const int v = window_form(dict_recent[a]);
        if (v > m) m = v;
        dict_recent[a] = static_cast<std::uint16_t>(m | WINDOW_SIZE | RECENT_PENDING);
    }

    const int k = find_child(static_cast<std::uint16_t>(q), text_window[w + dict_depth[q]]);
    unlink_from_chain(k);
    take_chain_place(k, q);
    dict_parent[k] = dict_parent[q];
    dict_parent[q] = 0;
    chain_fwd[q] = spare_node;
    spare_node = static_cast<std::uint16_t>(q);
}

// Moves to the next position. At 16384 the upper 8448 bytes move down by
// 8192, the freed top is refilled from source (or the memory feed) and the
// progress mark, if any, is called (also when nothing is read); slots and tree entries stay as they
// are. Flattened: the removal, the insertion and their helpers are inlined
// here, where every position passes.
[[gnu::flatten]] void MatchFinder::advance_position() {
    --bytes_ahead;
    ++scan_pos;
    if (scan_pos == NODE_TABLE) move_window();
    remove_oldest();
    insert_position();
}

// Once every 8192 positions: kept out of advance_position's flattened body.
[[gnu::noinline]] void MatchFinder::move_window() {
    std::memmove(text_window.data(), text_window.data() + WINDOW_SIZE, WINDOW_MOVE_BYTES);
    std::uint16_t n;
    if (source != nullptr) {
        n = read_plain_tracked(text_window.data() + WINDOW_MOVE_BYTES, WINDOW_SIZE, source, *counts);
    } else {
        n = static_cast<std::uint16_t>(std::min<std::ptrdiff_t>(feed_end - feed_next, WINDOW_SIZE));
        std::memcpy(text_window.data() + WINDOW_MOVE_BYTES, feed_next, n);
        feed_next += n;
    }
    bytes_ahead = static_cast<std::int16_t>(bytes_ahead + n);
    scan_pos = static_cast<std::int16_t>(WINDOW_SIZE);
    ++window_moves;
    if (mark != nullptr) (*mark)();
}

}  // namespace jov
