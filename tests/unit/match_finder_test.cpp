// Match finder: reported matches against an exhaustive search of the window,
// the tree's structure between calls, and small fixtures for the lazy
// candidates, leaf replacement, full fanout and merging.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz/lz.h"
#include "lz/match_finder.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

constexpr int WINDOW = jov::WINDOW_SIZE;
constexpr int ROOT = WINDOW;  // root of byte c is ROOT + c
constexpr int TOP = 2 * WINDOW;

// Window form of a recorded slot at the current f.scan_pos; the slot of
// f.scan_pos itself names the position just inserted.
int position_of_slot(const jov::MatchFinder& f, int slot) {
    if (slot == f.scan_pos) return slot;
    return slot < f.scan_pos ? slot : slot - WINDOW;
}

// Drives the match finder of a new compressor over one member the way the
// compressor does: it begins the member (first fill, first insertion), then
// one advance per position up to and including the position one past the
// input.
class MemberScan {
public:
    explicit MemberScan(const std::string& input) : finder_(compressor_.match_finder()) {
        file_ = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), file_);
        std::rewind(file_);
        compressor_.begin_member(file_, counts_, mark_);
    }
    ~MemberScan() { std::fclose(file_); }
    MemberScan(const MemberScan&) = delete;
    MemberScan& operator=(const MemberScan&) = delete;

    jov::MatchFinder& finder() { return finder_; }
    bool more() const { return finder_.bytes_ahead > 0; }
    // Advances; returns true when the text moved down on the way.
    bool advance() {
        ++offset_;
        finder_.advance_position();
        if (finder_.scan_pos != WINDOW) return false;
        member_start_ -= WINDOW;
        return true;
    }
    void advance_to(int offset) {
        while (offset_ < offset) advance();
    }
    int offset() const { return offset_; }
    // Window index of member offset 0 (negative once the text has moved).
    int member_start() const { return member_start_; }
    int window_index(int offset) const { return member_start_ + offset; }

private:
    // A new compressor's window is zero-filled, so bytes beyond the input
    // are known.
    jov::Compressor compressor_;
    jov::MatchFinder& finder_;
    std::FILE* file_;
    jov::MemberCounts counts_;
    std::function<void()> mark_ = [] {};
    int offset_ = 0;
    int member_start_ = WINDOW;
};

// For every position 8192..16383 of the current window, the longest
// agreement (up to 256 bytes) with any earlier position of the member at
// most 8191 back, computed along every diagonal of the window as it stands.
// Raw pointers keep it quick in unoptimised sanitizer builds.
std::vector<int> longest_matches(const jov::MatchFinder& f, int member_start) {
    std::vector<int> best_table(WINDOW, 0);
    std::vector<int> run_table(jov::TEXT_WINDOW_BYTES + 1, 0);
    int* const best = best_table.data();
    int* const run = run_table.data();
    const std::uint8_t* const w = f.text_window.data();
    for (int d = 1; d < WINDOW; ++d) {
        const int lowest = std::max(WINDOW, member_start + d);
        int length = 0;
        for (int i = jov::TEXT_WINDOW_BYTES - 1; i >= lowest; --i) {
            length = w[i] == w[i - d] ? length + 1 : 0;
            run[i] = length;
        }
        for (int i = lowest; i < TOP; ++i) {
            const int capped = run[i] < jov::MAX_MATCH ? run[i] : jov::MAX_MATCH;
            if (capped > best[i - WINDOW]) best[i - WINDOW] = capped;
        }
    }
    return best_table;
}

// Checks the dictionary's structure after an insertion; returns the first
// fault found, or an empty string. Branch nodes on the spare list and those
// above fresh_node (not taken since the reset) keep stale entries, so a
// branch node is in the tree exactly when it is not spare.
std::string tree_fault(jov::MatchFinder& f, int member_start) {
    std::vector<bool> spare(WINDOW, false);
    int spare_count = 0;
    for (int n = f.spare_node; n != 0; n = f.chain_fwd[n]) {
        if (n > f.fresh_node || spare[n]) return "spare list broken at node " + std::to_string(n);
        spare[n] = true;
        ++spare_count;
    }
    if (f.fresh_node >= WINDOW) return "fresh_node " + std::to_string(f.fresh_node) + " past the branch nodes";
    for (int n = f.fresh_node + 1; n < WINDOW; ++n) spare[n] = true;
    std::vector<int> children(WINDOW + 256, 0);
    const int oldest = std::max(member_start, f.scan_pos - (WINDOW - 1));
    auto depth_of = [&f](int node) { return node >= ROOT ? 1 : f.dict_depth[node]; };
    for (int x = 1; x < TOP; ++x) {
        const bool leaf = x >= WINDOW;
        if (!leaf && spare[x]) continue;
        const int p = f.dict_parent[x];
        const std::string where = "node " + std::to_string(x) + " at f.scan_pos " + std::to_string(f.scan_pos);
        if (p == 0) {
            if (leaf) continue;
            return where + ": branch node without a parent";
        }
        const int pos = position_of_slot(f, leaf ? x : f.dict_recent[x] & 0x7FFF);
        if (pos < oldest || pos > f.scan_pos) return where + ": position outside the window";
        if (f.find_child(static_cast<std::uint16_t>(p), f.text_window[pos + depth_of(p)]) != x)
            return where + ": not found under its parent";
        if (!leaf && f.dict_depth[x] <= depth_of(p)) return where + ": depth not above its parent's";
        if (p < ROOT) {
            const int parent_pos = position_of_slot(f, f.dict_recent[p] & 0x7FFF);
            if (std::memcmp(f.text_window.data() + pos, f.text_window.data() + parent_pos, depth_of(p)) != 0)
                return where + ": disagrees with its parent's candidate";
        }
        if (f.chain_fwd[f.chain_back[x]] != x) return where + ": broken back link";
        if (f.chain_fwd[x] != 0 && f.chain_back[f.chain_fwd[x]] != x) return where + ": broken forward link";
        ++children[p];
    }
    for (int b = 1; b < WINDOW; ++b) {
        if (spare[b]) continue;
        if (children[b] < 2) return "branch node " + std::to_string(b) + " with fewer than two children";
        if (f.dict_fanout[b] != children[b] % 256) return "branch node " + std::to_string(b) + " with a wrong fanout";
    }
    if (spare_count == 0 && f.spare_node != 0) return "spare list empty but spare_node set";
    return {};
}

// How the next insertion's hint is lowered between positions.
enum class Hint { kept, clamped_to_input, lowered_at_random };

struct SearchCase {
    const char* name;
    std::string (*make)(std::size_t, std::uint32_t);
    std::size_t size;
    std::uint32_t seed;
    Hint hint;
};

std::string binary_alphabet(std::size_t n, std::uint32_t seed) {
    std::string s = jov_test::random_bytes(n, seed);
    for (auto& c : s) c = (static_cast<unsigned char>(c) & 0x80) ? 'b' : 'a';
    return s;
}

std::string repeated_text(std::size_t n, std::uint32_t seed) {
    const std::string text = jov_test::read_file(jov_test::interop_dir() / "plain" / "gpl-2");
    std::string s;
    std::size_t from = seed % text.size();
    while (s.size() < n) {
        s += text.substr(from, n - s.size());
        from = 0;
    }
    return s;
}

std::string long_runs(std::size_t n, std::uint32_t seed) {
    std::string s;
    std::uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s.append(1 + (x >> 16) % 700, static_cast<char>('p' + (x >> 28) % 3));
    }
    s.resize(n);
    return s;
}

class LongestMatch : public testing::TestWithParam<SearchCase> {};

// Every report is the longest agreement the window offers, within 8191
// positions back, and its place really agrees for that many bytes.
TEST_P(LongestMatch, AgreesWithExhaustiveSearch) {
    const SearchCase& c = GetParam();
    SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(c.seed));
    const std::string input = c.make(c.size, c.seed);
    MemberScan scan(input);
    jov::MatchFinder& f = scan.finder();
    std::vector<int> best = longest_matches(f, scan.member_start());
    std::uint32_t x = c.seed | 1;
    int faults = 0;
    for (;;) {
        const int expected = std::max(best[f.scan_pos - WINDOW], 1);
        if (f.found_len != expected) {
            ADD_FAILURE() << "offset " << scan.offset() << ": f.found_len " << f.found_len << ", longest " << expected;
            ++faults;
        }
        if (f.found_len >= 2) {
            const int back = f.scan_pos - f.found_pos;
            if (back < 1 || back > WINDOW - 1 || f.found_pos < scan.member_start() ||
                std::memcmp(f.text_window.data() + f.found_pos, f.text_window.data() + f.scan_pos, f.found_len) != 0) {
                ADD_FAILURE() << "offset " << scan.offset() << ": f.found_pos " << f.found_pos << " does not agree";
                ++faults;
            }
        }
        ASSERT_LT(faults, 5);
        if (scan.offset() % 997 == 0) {
            ASSERT_EQ(tree_fault(f, scan.member_start()), "") << "offset " << scan.offset();
        }
        if (!scan.more()) break;
        switch (c.hint) {
            case Hint::kept:
                break;
            case Hint::clamped_to_input:
                f.found_len = std::min(f.found_len, f.bytes_ahead);
                break;
            case Hint::lowered_at_random:
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                if (x % 3 == 0) f.found_len = static_cast<std::int16_t>(x % (f.found_len + 1));
                break;
        }
        if (scan.advance()) best = longest_matches(f, scan.member_start());
    }
    EXPECT_EQ(tree_fault(f, scan.member_start()), "");
    EXPECT_EQ(scan.offset(), static_cast<int>(input.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LongestMatch,
    testing::Values(SearchCase{"random", jov_test::random_bytes, 20000, 11, Hint::kept},
                    SearchCase{"skewed", jov_test::skewed_bytes, 20000, 7, Hint::kept},
                    SearchCase{"skewed", jov_test::skewed_bytes, 41000, 23, Hint::clamped_to_input},
                    SearchCase{"skewed", jov_test::skewed_bytes, 20000, 5, Hint::lowered_at_random},
                    SearchCase{"binary", binary_alphabet, 33000, 3, Hint::kept},
                    SearchCase{"binary", binary_alphabet, 20000, 9, Hint::lowered_at_random},
                    SearchCase{"text", repeated_text, 40000, 1234, Hint::clamped_to_input},
                    SearchCase{"runs", long_runs, 30000, 17, Hint::kept}),
    [](const testing::TestParamInfo<SearchCase>& param_info) {
        const SearchCase& c = param_info.param;
        return std::string(c.name) + "_" + std::to_string(c.size) + "_" + std::to_string(c.seed) + "_hint" +
               std::to_string(static_cast<int>(c.hint));
    });

struct ReportCase {
    const char* what;
    std::string input;
    int offset;        // member offset whose insertion is checked
    int length;        // expected f.found_len
    int match_offset;  // member offset of f.found_pos, when length >= 2
};

// Reports at single positions of short members. The 21-byte member shows
// the lazy candidates: offsets 0, 6, 9 and 14 all begin b a a b, yet the
// search for offset 17 ends in the depth-4 node created for offset 9's
// string, whose candidate is 9; offset 14 reached only its child.
TEST(MatchFinderReport, ShortMembers) {
    const ReportCase cases[] = {
        {"first position of a member", "abcabc", 0, 1, -1},
        {"one byte, its look-up byte beyond the input", "q", 0, 1, -1},
        {"a two-byte match", "abxab", 3, 2, 0},
        {"hint for the lazy example", "baababbaabaabbbaabaaa", 16, 4, 8},
        {"candidate of the node where the search ends", "baababbaabaabbbaabaaa", 17, 3, 9},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        MemberScan scan(c.input);
        jov::MatchFinder& f = scan.finder();
        scan.advance_to(c.offset);
        EXPECT_EQ(f.found_len, c.length);
        if (c.length >= 2) {
            EXPECT_EQ(f.found_pos, scan.window_index(c.match_offset));
        }
    }
}

int leaves_in_tree(const jov::MatchFinder& f) {
    return static_cast<int>(std::count_if(f.dict_parent.begin() + WINDOW, f.dict_parent.begin() + TOP,
                                          [](std::uint16_t p) { return p != 0; }));
}

// begin_member, on a compressor that has packed other members: the counts
// start from zero whatever they held, the first fill takes up to 8448 bytes
// into the window's upper part, counted and folded into the CRC, marks
// once, and inserts the first position into a dictionary of nothing else
// (no match there, so found_len 1; 0 for an empty member, clamped to the
// input).
TEST(MatchFinderBegin, FillsTheUpperWindowMarksOnceAndInsertsTheFirstPosition) {
    jov::Compressor compressor;
    const jov::MatchFinder& f = compressor.match_finder();
    for (std::size_t size : {0u, 1u, 300u, 8447u, 8448u, 8449u, 20000u}) {
        SCOPED_TRACE(size);
        jov_test::pack_member(compressor, jov_test::skewed_bytes(30000, static_cast<std::uint32_t>(size)));
        const std::string input = jov_test::random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        std::FILE* file = std::tmpfile();
        std::fwrite(input.data(), 1, input.size(), file);
        std::rewind(file);
        jov::MemberCounts counts{.original_size = 5, .packed_size = 7, .data_crc = 0xFFFF, .incompressible = true};
        int marks = 0;
        const std::function<void()> mark = [&marks] { ++marks; };
        const std::uint16_t fill = compressor.begin_member(file, counts, mark);

        const std::size_t expected = std::min<std::size_t>(size, jov::TEXT_UPPER_BYTES);
        EXPECT_EQ(fill, expected);
        EXPECT_EQ(std::ftell(file), static_cast<long>(expected));
        EXPECT_EQ(counts.original_size, expected);
        EXPECT_EQ(counts.data_crc, jov::crc_fold(0, reinterpret_cast<const std::uint8_t*>(input.data()), expected));
        EXPECT_EQ(counts.packed_size, 0u);
        EXPECT_FALSE(counts.incompressible);
        EXPECT_EQ(marks, 1);
        EXPECT_EQ(f.scan_pos, WINDOW);
        EXPECT_EQ(f.bytes_ahead, static_cast<int>(expected));
        EXPECT_EQ(f.found_len, size == 0 ? 0 : 1);
        EXPECT_EQ(std::memcmp(f.text_window.data() + WINDOW, input.data(), expected), 0);
        EXPECT_EQ(leaves_in_tree(f), 1);
        std::fclose(file);
    }
}

// A run replaces the previous position's leaf at every step while 256 bytes
// of it lie ahead, so the tree keeps one leaf for it; near the end of the
// run (ended by another byte) the match shrinks by one per position. The run
// outlasts the window, so removals also meet the slots of replaced leaves.
TEST(MatchFinderRun, KeepsOneLeafAndReportsThePreviousPosition) {
    constexpr int RUN = 20000;
    MemberScan scan(std::string(RUN, 'x') + 'y');
    jov::MatchFinder& f = scan.finder();
    EXPECT_EQ(f.found_len, 1);
    while (scan.offset() < RUN - 1) {
        scan.advance();
        const int left = RUN - scan.offset();
        if (left >= jov::MAX_MATCH) {
            ASSERT_EQ(f.found_len, jov::MAX_MATCH) << "offset " << scan.offset();
            ASSERT_EQ(f.found_pos, f.scan_pos - 1) << "offset " << scan.offset();
            if (scan.offset() % 499 == 0) {
                ASSERT_EQ(leaves_in_tree(f), 1) << "offset " << scan.offset();
            }
        } else {
            ASSERT_EQ(f.found_len, std::max(left, 1)) << "offset " << scan.offset();
        }
    }
    EXPECT_EQ(tree_fault(f, scan.member_start()), "");
}

// A replaced leaf is out of the tree and leads to the leaf that replaced it.
TEST(MatchFinderRun, ReplacedLeafLeadsToItsSuccessor) {
    MemberScan scan(std::string(600, 'y'));
    jov::MatchFinder& f = scan.finder();
    scan.advance_to(3);
    const int replaced = scan.window_index(2);
    EXPECT_EQ(f.dict_parent[replaced], 0);
    EXPECT_EQ(f.chain_fwd[replaced], scan.window_index(3));
    EXPECT_EQ(f.dict_parent[scan.window_index(3)], ROOT + 'y');
}

// Strings a b X for all 256 values of X: the node for a b gets 256 children
// and holds a fanout of 0; when the first of them leaves the window the
// count is 255 and the node stays.
TEST(MatchFinderStructure, FullFanoutWrapsAndSurvivesARemoval) {
    std::string input;
    for (int v = 0; v < 256; ++v) {
        input += "ab";
        input += static_cast<char>(v);
    }
    input.resize(WINDOW + 100, '\xFF');
    MemberScan scan(input);
    jov::MatchFinder& f = scan.finder();
    scan.advance_to(3 * 256);
    const int node = f.find_child(ROOT + 'a', 'b');
    ASSERT_GT(node, 0);
    ASSERT_LT(node, WINDOW);
    EXPECT_EQ(f.dict_depth[node], 2);
    EXPECT_EQ(f.dict_fanout[node], 0);
    scan.advance_to(WINDOW);  // removes offset 0, the string a b 0
    EXPECT_EQ(f.find_child(ROOT + 'a', 'b'), node);
    EXPECT_EQ(f.dict_fanout[node], 255);
    EXPECT_EQ(f.find_child(static_cast<std::uint16_t>(node), 0), 0);
    EXPECT_EQ(tree_fault(f, scan.member_start()), "");
}

// a b c e at 0, a b c f at 4, a b d at 8: nodes a b (candidate 8) over
// a b c (candidate 4). Removing offset 0 merges a b c away: the leaf of 4
// takes its place, the node returns to the spare list, and the candidate
// passed up marks the node a b.
TEST(MatchFinderStructure, RemovalMergesAParentWithOneChildLeft) {
    std::string input = "abceabcfabd";
    input.resize(WINDOW + 10, '\0');
    MemberScan scan(input);
    jov::MatchFinder& f = scan.finder();
    scan.advance_to(11);
    const int ab = f.find_child(ROOT + 'a', 'b');
    ASSERT_TRUE(ab > 0 && ab < WINDOW);
    const int abc = f.find_child(static_cast<std::uint16_t>(ab), 'c');
    ASSERT_TRUE(abc > 0 && abc < WINDOW);
    EXPECT_EQ(f.dict_depth[ab], 2);
    EXPECT_EQ(f.dict_depth[abc], 3);
    EXPECT_EQ(f.dict_recent[ab], WINDOW + 8);
    EXPECT_EQ(f.dict_recent[abc], WINDOW + 4);
    const int leaf4 = scan.window_index(4);
    EXPECT_EQ(f.dict_parent[leaf4], abc);

    scan.advance_to(WINDOW);  // removes offset 0
    EXPECT_EQ(f.dict_parent[leaf4], ab);
    EXPECT_EQ(f.find_child(static_cast<std::uint16_t>(ab), 'c'), leaf4);
    EXPECT_EQ(f.dict_fanout[ab], 2);
    EXPECT_EQ(f.dict_parent[abc], 0);
    EXPECT_EQ(f.spare_node, abc);
    EXPECT_EQ(f.dict_recent[ab], (WINDOW + 8) | jov::RECENT_PENDING);
    EXPECT_EQ(f.dict_recent[ROOT + 'a'], 0);
    EXPECT_EQ(tree_fault(f, scan.member_start()), "");
}

// The lazy update in the 21-byte member: offsets 0, 6 and 14 continue
// b a a b a, offset 9 b a a b b. Offset 14's search started below the
// depth-4 node b a a b, so that node kept candidate 9 and only its depth-5
// child b a a b a received 14, marked as newer than its parent.
TEST(MatchFinderStructure, StartBelowTheRootMarksOnlyTheStartsParent) {
    MemberScan scan("baababbaabaabbbaabaaa");
    jov::MatchFinder& f = scan.finder();
    scan.advance_to(14);
    const int ba = f.find_child(ROOT + 'b', 'a');
    ASSERT_TRUE(ba > 0 && ba < WINDOW);
    EXPECT_EQ(f.dict_depth[ba], 2);
    const int baab = f.find_child(static_cast<std::uint16_t>(ba), 'a');
    ASSERT_TRUE(baab > 0 && baab < WINDOW);
    EXPECT_EQ(f.dict_depth[baab], 4);
    EXPECT_EQ(f.dict_recent[baab], WINDOW + 9);
    const int baaba = f.find_child(static_cast<std::uint16_t>(baab), 'a');
    ASSERT_TRUE(baaba > 0 && baaba < WINDOW);
    EXPECT_EQ(f.dict_depth[baaba], 5);
    EXPECT_EQ(f.dict_recent[baaba], (WINDOW + 14) | jov::RECENT_PENDING);
}

// The reset after a member clears only the leaves it inserted and the
// branch nodes it took, and the chain heads through them; the tables must
// then read as after clearing them whole: no leaf in the tree, every chain
// head empty, no branch node taken. Members of every kind in turn: a few
// bytes, a run of one byte (leaves replaced), text below and above the
// size at which the whole tables are cleared, and one that moves the window.
TEST(MatchFinderTables, ResetClearsWhatTheMemberBeforeWrote) {
    jov::Compressor compressor;
    jov::MatchFinder& f = compressor.match_finder();
    const std::vector<std::string> members = {"",
                                              "ab",
                                              jov_test::random_bytes(300, 7),
                                              std::string(1000, 'z'),
                                              jov_test::skewed_bytes(3000, 8),
                                              jov_test::random_bytes(5000, 9),
                                              jov_test::skewed_bytes(20000, 10),
                                              "abcabcabc",
                                              jov_test::random_bytes(4000, 11)};
    for (std::size_t k = 0; k < members.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "after member " << k << " of " << members[k].size() << " bytes");
        jov_test::pack_member(compressor, members[k]);
        // Packed to its end: the positions of its bytes and the one after them.
        const int expected_dirty =
            members[k].size() >= jov::WINDOW_SIZE ? WINDOW : static_cast<int>(members[k].size()) + 1;
        EXPECT_EQ(f.dirty_slots, expected_dirty);
        f.reset_dictionary();
        EXPECT_EQ(f.spare_node, 0);
        EXPECT_EQ(f.fresh_node, 0);
        for (int leaf = WINDOW; leaf < TOP; ++leaf) ASSERT_EQ(f.dict_parent[leaf], 0) << "leaf " << leaf;
        for (int head = TOP; head < jov::DICT_CHAIN_ENTRIES; ++head) ASSERT_EQ(f.chain_fwd[head], 0) << "head " << head;
        for (int root = ROOT; root < ROOT + 256; ++root) {
            ASSERT_EQ(f.dict_depth[root], 1);
            ASSERT_EQ(f.dict_recent[root], 0);
        }
    }
}

// A new compressor's tables are all zero without being cleared, and its
// first reset clears nothing but the roots.
TEST(MatchFinderTables, NewCompressorStartsEmpty) {
    jov::Compressor compressor;
    const jov::MatchFinder& f = compressor.match_finder();
    EXPECT_EQ(f.dirty_slots, 0);
    EXPECT_EQ(f.fresh_node, 0);
    EXPECT_EQ(f.spare_node, 0);
    EXPECT_TRUE(std::all_of(f.dict_parent.begin(), f.dict_parent.end(), [](std::uint16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(f.chain_fwd.begin(), f.chain_fwd.end(), [](std::uint16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(f.text_window.begin(), f.text_window.end(), [](std::uint8_t v) { return v == 0; }));
}

// A compressor keeps one match finder, its tables and its window, for all
// the members it packs.
TEST(MatchFinderTables, AllocatedOnce) {
    jov::Compressor compressor;
    const jov::MatchFinder* finder = &compressor.match_finder();
    const std::uint8_t* window = compressor.window().data();
    EXPECT_EQ(window, finder->text_window.data());
    jov_test::pack_member(compressor, std::string(20000, 'x'));
    EXPECT_EQ(&compressor.match_finder(), finder);
    EXPECT_EQ(compressor.window().data(), window);
}

}  // namespace
