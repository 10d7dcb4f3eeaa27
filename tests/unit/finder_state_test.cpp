// The comparable state of a match finder: finders that stand at the same
// position over the same bytes compare equal exactly when their futures
// are the same, whatever their node numbers.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "lz/finder_state.h"
#include "lz/match_finder.h"
#include "test_util.h"

namespace {

std::string text_input(std::size_t n) {
    return jov_test::repeated_to(jov_test::read_file(jov_test::interop_dir() / "plain" / "long.txt"), n);
}

// A finder run over input from position `from` (a multiple of the window
// size) through position `to`.
struct FinderRun {
    std::unique_ptr<jov::MatchFinder> f = std::make_unique<jov::MatchFinder>();
    std::string input;

    FinderRun(const std::string& in, std::size_t from, std::size_t to) : input(in) {
        f->reset_dictionary();
        f->feed_next = reinterpret_cast<const std::uint8_t*>(input.data()) + from;
        f->feed_end = reinterpret_cast<const std::uint8_t*>(input.data()) + input.size();
        const std::size_t n = std::min<std::size_t>(input.size() - from, jov::WINDOW_SIZE + jov::MAX_MATCH);
        std::memcpy(f->text_window.data() + jov::WINDOW_SIZE, f->feed_next, n);
        f->feed_next += n;
        f->scan_pos = jov::WINDOW_SIZE;
        f->found_len = 0;
        f->insert_position();
        for (std::size_t p = from + 1; p <= to; ++p) f->advance_position();
    }
};

TEST(FinderState, AWarmedUpFinderReachesTheSequentialStateOrNot) {
    const std::string text = text_input(400000);
    const std::size_t at = 6 * 16384 * 2 - 1;  // just before a chunk of 192 KB
    const FinderRun sequential(text, 0, at);
    const jov::FinderState exact = jov::finder_state(*sequential.f, at, 0);
    // 64 KB of warm-up: the same state, with other node numbers.
    const FinderRun warm(text, at + 1 - 65536, at);
    EXPECT_TRUE(jov::finder_state(*warm.f, at, at + 1 - 65536) == exact);
    EXPECT_NE(warm.f->fresh_node, sequential.f->fresh_node);
    // One window of warm-up: the tree's strings, but not its candidates.
    const FinderRun short_warm(text, at + 1 - 8192, at);
    EXPECT_FALSE(jov::finder_state(*short_warm.f, at, at + 1 - 8192) == exact);
}

TEST(FinderState, EveryPartOfTheStateCounts) {
    const std::string text = text_input(100000);
    const std::size_t at = 70000;
    const FinderRun a(text, 0, at);
    const jov::FinderState base = jov::finder_state(*a.f, at, 0);
    EXPECT_TRUE(jov::finder_state(*a.f, at, 0) == base);
    // A candidate's pending flag, a candidate, a depth, the hint.
    const auto changed = [&](auto change) {
        FinderRun b(text, 0, at);
        change(*b.f);
        return jov::finder_state(*b.f, at, 0) != base;
    };
    const int node = a.f->dict_parent[static_cast<std::size_t>((a.f->scan_pos & 8191) | 8192)];
    ASSERT_GT(node, 0);
    ASSERT_LT(node, 8192);
    EXPECT_TRUE(changed([&](jov::MatchFinder& f) { f.dict_recent[node] ^= jov::RECENT_PENDING; }));
    EXPECT_TRUE(changed([&](jov::MatchFinder& f) {
        f.dict_recent[node] = static_cast<std::uint16_t>((((f.dict_recent[node] & 0x1FFF) + 1) & 0x1FFF) | 0x2000 |
                                                         (f.dict_recent[node] & jov::RECENT_PENDING));
    }));
    EXPECT_TRUE(changed([&](jov::MatchFinder& f) { ++f.dict_depth[node]; }));
    EXPECT_TRUE(changed([&](jov::MatchFinder& f) { --f.found_len; }));
    // Fewer positions inserted: the oldest count as absent.
    EXPECT_FALSE(jov::finder_state(*a.f, at, at - 100) == base);
}

}  // namespace
