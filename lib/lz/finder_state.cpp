// The comparable state of a match finder: see finder_state.h.
#include "lz/finder_state.h"

#include <algorithm>

namespace jov {

namespace {

constexpr int FIRST_LEAF = WINDOW_SIZE;
constexpr std::uint32_t NO_KEY = 0xFFFFFFFF;

// Tags (top bits) of the records of the window positions; the branch
// nodes' records (two words each) and the hint follow them, in sections
// that the fixed count of window positions and of hint words tells apart.
constexpr std::uint32_t ABSENT = 0;
constexpr std::uint32_t UNDER_ROOT = 1u << 29;
constexpr std::uint32_t UNDER_NODE = 2u << 29;
constexpr std::uint32_t REPLACED = 3u << 29;

}  // namespace

FinderState finder_state(const MatchFinder& f, std::uint64_t now, std::uint64_t first) {
    const int scan = f.scan_pos;
    // The distance back from scan_pos of a slot (a candidate or a leaf),
    // which names a position of the window up to scan_pos.
    const auto distance = [scan](int slot) {
        slot &= 0x7FFF;
        const int w = slot <= scan ? slot : slot - WINDOW_SIZE;
        return static_cast<std::uint32_t>(scan - w);
    };
    const auto leaf_of = [scan](int d) { return ((scan - d) & (WINDOW_SIZE - 1)) | WINDOW_SIZE; };
    const int in_finder = static_cast<int>(std::min<std::uint64_t>(now + 1 - first, WINDOW_SIZE));

    // Keys of the branch nodes: 13 bits of leaf distance, 9 of depth.
    std::vector<std::uint32_t> key(FIRST_LEAF, NO_KEY);
    // A parent: a root's byte, or a branch node's key (23 bits).
    const auto parent_code = [&](int parent) -> std::uint32_t {
        if (parent >= FIRST_LEAF) return static_cast<std::uint32_t>(parent - FIRST_LEAF);
        return (1u << 22) | key[static_cast<std::size_t>(parent)];
    };

    // Two words a node: its key, pending flag and the low 9 bits of its
    // candidate's distance; its parent and the distance's high 4 bits.
    std::vector<std::uint32_t> nodes;
    nodes.reserve(2 * WINDOW_SIZE);
    // Oldest leaf first: each walk up stops at the first node an older
    // leaf has keyed, whose ancestors are all keyed too.
    for (int d = in_finder - 1; d >= 0; --d) {
        const int leaf = leaf_of(d);
        int n = f.dict_parent[static_cast<std::size_t>(leaf)];
        const std::size_t node_start = nodes.size();
        while (n != 0 && n < FIRST_LEAF && key[static_cast<std::size_t>(n)] == NO_KEY) {
            key[static_cast<std::size_t>(n)] =
                static_cast<std::uint32_t>(d) << 9 | f.dict_depth[static_cast<std::size_t>(n)];
            nodes.push_back(static_cast<std::uint32_t>(n));  // completed below, once the parent is keyed
            nodes.push_back(0);
            n = f.dict_parent[static_cast<std::size_t>(n)];
        }
        // Parents are keyed now (by this walk or an older leaf's).
        for (std::size_t i = node_start; i < nodes.size(); i += 2) {
            const auto node = static_cast<std::size_t>(nodes[i]);
            const std::uint16_t recent = f.dict_recent[node];
            const std::uint32_t cand = distance(recent);
            nodes[i] =
                key[node] | static_cast<std::uint32_t>((recent & RECENT_PENDING) != 0) << 22 | (cand & 0x1FF) << 23;
            nodes[i + 1] = parent_code(f.dict_parent[node]) | (cand >> 9) << 23;
        }
    }
    FinderState state;
    state.reserve(WINDOW_SIZE + nodes.size() + 1);
    for (int d = 0; d < WINDOW_SIZE; ++d) {
        if (d >= in_finder) {
            state.push_back(ABSENT);
            continue;
        }
        const int leaf = leaf_of(d);
        const int parent = f.dict_parent[static_cast<std::size_t>(leaf)];
        if (parent == 0) {
            state.push_back(REPLACED | distance(f.chain_fwd[static_cast<std::size_t>(leaf)]));
        } else {
            state.push_back((parent >= FIRST_LEAF ? UNDER_ROOT : UNDER_NODE) | parent_code(parent));
        }
    }
    state.insert(state.end(), nodes.begin(), nodes.end());
    const int len = f.found_len;
    state.push_back(static_cast<std::uint32_t>(len) << 16 |
                    (len >= 2 ? static_cast<std::uint32_t>(scan - f.found_pos) : 0));
    return state;
}

}  // namespace jov
