// What a match finder's future depends on, in a form that two finders can
// compare, and the compact record of its search results; the parts of the
// parallel search (parallel_finder.h) that check and carry exactness.
#pragma once

#include <cstdint>
#include <vector>

#include "lz/match_finder.h"

namespace jov {

// The state of a finder standing at input position `now` (after its
// insertion there), independent of its node numbers, of the order of its
// chains and of where in the window and in the input it stands. Positions
// are told as their distance back from now (0 .. 8191); a branch node is
// named by its key, the distance of the oldest leaf below it and its
// depth. The records, in an order fixed by the tree alone:
//   - one per window position, newest first: not in the finder (before the
//     first position it inserted), a leaf under a root (with the root's
//     byte), a leaf under a branch node (with the node's key), or replaced
//     by a newer leaf with the same 256 leading bytes (with the distance of
//     that successor);
//   - one per branch node, in the order of a walk up from each leaf, oldest
//     leaf first: its key, its parent (root byte or key), its candidate's
//     distance and pending flag;
//   - the hint: found_len and, from 2 on, found_pos's distance.
// Two finders with equal states over the same bytes find the same results
// at every later position and stay equal.
using FinderState = std::vector<std::uint32_t>;

// The state of finder, which stands at input position now and inserted
// every position from first on.
FinderState finder_state(const MatchFinder& finder, std::uint64_t now, std::uint64_t first);

// The search results of a run of positions as the parse reads them: the
// length found, clamped to 0 below MIN_MATCH (the parse codes a literal
// then), and the distance code of the match, ((scan_pos - found_pos - 1)
// mod 8192), both as the position's insertion left them: 3 bytes a
// position.
struct SearchResults {
    std::vector<std::uint8_t> length;  // 0, or found_len - 2 (1 .. 254)
    std::vector<std::uint16_t> distance;

    void resize(std::size_t n) {
        length.resize(n);
        distance.resize(n);
    }
    std::size_t size() const { return length.size(); }
    // Records what finder's last insertion found, as position i.
    void record(std::size_t i, const MatchFinder& finder) {
        const int len = finder.found_len;
        length[i] = static_cast<std::uint8_t>(len >= MIN_MATCH ? len - 2 : 0);
        distance[i] = static_cast<std::uint16_t>((finder.scan_pos - finder.found_pos - 1) & (WINDOW_SIZE - 1));
    }
    // The length found, from its recorded form.
    static int found_len(std::uint8_t recorded) { return recorded == 0 ? 0 : recorded + 2; }
};

}  // namespace jov
