// The match finder of one member on several threads: the comparable state
// of a finder, and members packed with chunks searched side by side,
// compared byte for byte (packed stream, counts, marks, where the source is
// left, the window image) with the one-thread compressor's.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lz/finder_state.h"
#include "lz/lz.h"
#include "lz/match_finder.h"
#include "lz/parallel_finder.h"
#include "packed_member.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

std::string text_input(std::size_t n) {
    return jov_test::repeated_to(jov_test::read_file(jov_test::interop_dir() / "plain" / "long.txt"), n);
}

// The library's own C++ sources, one after another.
std::string source_input(std::size_t n) {
    std::string all;
    for (const char* dir : {"lib/lz", "lib/huffman", "lib/archive", "lib/parallel", "lib/text", "lib/stream", "cli"}) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(fs::path(JOV_SOURCE_DIR) / dir)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) all += jov_test::read_file(f);
    }
    return jov_test::repeated_to(all, n);
}

std::string binary_input(std::size_t n) { return jov_test::repeated_to(jov_test::read_file("/proc/self/exe"), n); }

std::string pattern_input(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; out.size() < n; ++i) out += "abcab" + std::to_string(i % 7);
    out.resize(n);
    return out;
}

// Text, random bytes and zeros in turn, in pieces of 40,000 bytes.
std::string mixed_input(std::size_t n) {
    const std::string text = text_input(n);
    const std::string random = jov_test::random_bytes(n, 7);
    std::string out(n, '\0');
    for (std::size_t at = 0; at < n; at += 40000) {
        const std::size_t piece = std::min<std::size_t>(40000, n - at);
        const int kind = static_cast<int>(at / 40000 % 3);
        if (kind == 0) out.replace(at, piece, text, at, piece);
        if (kind == 1) out.replace(at, piece, random, at, piece);
    }
    return out;
}

struct Packed {
    jov_test::PackedMember member;
    std::vector<std::uint8_t> window;
    bool to_end;
    bool alone;
};

Packed pack(jov::Compressor& compressor, const std::string& input) {
    Packed p{jov_test::pack_member(compressor, input), {}, false, false};
    p.window.assign(compressor.window().begin(), compressor.window().end());
    p.to_end = compressor.packed_to_end();
    p.alone = compressor.packed_alone();
    return p;
}

void expect_same(const Packed& one, const Packed& many, const std::string& what) {
    EXPECT_EQ(one.member.packed.size(), many.member.packed.size()) << what;
    EXPECT_TRUE(one.member.packed == many.member.packed) << what;
    EXPECT_EQ(one.member.counts.original_size, many.member.counts.original_size) << what;
    EXPECT_EQ(one.member.counts.packed_size, many.member.counts.packed_size) << what;
    EXPECT_EQ(one.member.counts.data_crc, many.member.counts.data_crc) << what;
    EXPECT_EQ(one.member.counts.incompressible, many.member.counts.incompressible) << what;
    EXPECT_EQ(one.member.source_position, many.member.source_position) << what;
    EXPECT_EQ(one.member.dots, many.member.dots) << what;
    EXPECT_TRUE(one.window == many.window) << what;
    EXPECT_EQ(one.to_end, many.to_end) << what;
    EXPECT_EQ(one.alone, many.alone) << what;
}

// Tiny chunks and short warm-ups: most chunk starts are not exact, so the
// repairs run often.
jov::ParallelOptions tiny(std::uint32_t warm_up, jov::ParallelStats* stats) {
    jov::ParallelOptions o;
    o.chunk_bytes = 16384;
    o.warm_up_bytes = warm_up;
    o.min_member_bytes = 0;
    o.first_checkpoint = 4096;
    o.last_checkpoint = 8192;
    o.stats = stats;
    return o;
}

// Packs input on one thread and on threads, from the same window image,
// and compares everything.
jov::ParallelStats compare(const std::string& input, unsigned threads, const jov::ParallelOptions& options,
                           const std::string& what, const std::string& before = {}) {
    jov::ParallelStats stats;
    jov::ParallelOptions o = options;
    o.stats = &stats;
    jov::Compressor one;
    jov::Compressor many;
    jov::ThreadBudget budget(threads);
    many.share_threads(&budget, threads, o);
    if (!before.empty()) {
        expect_same(pack(one, before), pack(many, before), what + " (the member before)");
    }
    expect_same(pack(one, input), pack(many, input), what);
    return stats;
}

struct Kind {
    const char* name;
    std::string (*make)(std::size_t);
};
const Kind KINDS[] = {
    {"text", text_input},
    {"C++ source", source_input},
    {"binary", binary_input},
    {"random", [](std::size_t n) { return jov_test::random_bytes(n, 3); }},
    {"zeros", [](std::size_t n) { return std::string(n, '\0'); }},
    {"pattern", pattern_input},
    {"mixed", mixed_input},
};

TEST(ParallelFinder, EveryKindOfInputWithTinyChunksIsPackedAsOnOneThread) {
    for (const Kind& kind : KINDS) {
        for (const std::uint32_t warm : {0u, 8192u, 32768u}) {
            const jov::ParallelStats stats = compare(kind.make(300000), 4, tiny(warm, nullptr),
                                                     std::string(kind.name) + " warm " + std::to_string(warm));
            EXPECT_GT(stats.chunks, 5u) << kind.name;
        }
    }
}

// Without a warm-up no chunk after the first starts exact: every one is
// repaired, and the result is still the one-thread one.
TEST(ParallelFinder, RepairsWithoutWarmUpStayExact) {
    const jov::ParallelStats stats = compare(text_input(200000), 3, tiny(0, nullptr), "text, no warm-up");
    EXPECT_EQ(stats.exact_starts, 1u);  // chunk 0 alone
    EXPECT_EQ(stats.repairs, stats.chunks - 1);
    EXPECT_GT(stats.repaired_positions, 0u);
}

// Chunk and warm-up sizes that are not whole windows are taken up to
// whole windows: still exact, with the chunks those make.
TEST(ParallelFinder, ChunkSizesAreTakenUpToWholeWindows) {
    jov::ParallelOptions o = tiny(5000, nullptr);
    o.chunk_bytes = 10000;
    const jov::ParallelStats stats = compare(text_input(200000), 3, o, "chunks of 10000, warm-up 5000");
    EXPECT_EQ(stats.chunks, 200000 / 16384 + 1);
    o.chunk_bytes = 0;
    EXPECT_EQ(compare(text_input(100000), 2, o, "chunks of 0").chunks, 100000 / 8192 + 1);
}

// Sizes at and around chunk boundaries and the last 256 positions, where
// the search depends on the parse and on the bytes beyond the input.
TEST(ParallelFinder, SizesAroundChunkBoundaries) {
    const std::string text = text_input(3 * 16384 + 9000);
    const std::string random = jov_test::random_bytes(3 * 16384 + 9000, 11);
    for (const std::size_t base : {std::size_t{0}, std::size_t{16384}, std::size_t{2 * 16384}, std::size_t{8192}}) {
        for (const int delta : {-257, -256, -255, -1, 0, 1, 255, 256, 257, 8191, 8448}) {
            if (static_cast<long>(base) + delta < 0) continue;
            const std::size_t n = base + static_cast<std::size_t>(static_cast<long>(delta));
            compare(text.substr(0, n), 2, tiny(8192, nullptr), "text of " + std::to_string(n));
            compare(random.substr(0, n), 2, tiny(0, nullptr), "random of " + std::to_string(n));
        }
    }
}

TEST(ParallelFinder, ShortMembersAfterAnotherLeaveTheSameWindow) {
    // The bytes beyond a short input come from the member before.
    const std::string before = jov_test::random_bytes(20000, 5);
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{8448}, std::size_t{9000}}) {
        compare(text_input(n), 2, tiny(8192, nullptr), "text of " + std::to_string(n) + " after random", before);
    }
}

// The default chunks, at the sizes where one more byte makes one more chunk.
TEST(ParallelFinder, DefaultChunksAtTheirBoundaries) {
    jov::ParallelOptions o;
    o.min_member_bytes = 0;
    const std::string text = text_input((2u << 20) + 8191);
    for (const std::size_t n : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{2} << 20) + 8191}) {
        EXPECT_GE(compare(text.substr(0, n), 4, o, "text of " + std::to_string(n)).chunks, 4u);
    }
    EXPECT_GE(compare(mixed_input(3u << 20), 8, o, "mixed").chunks, 12u);
}

// A member the cap stops early: the loop ends where the one-thread loop
// ends, with the same reads, marks and window.
TEST(ParallelFinder, MemberStoppedByTheCap) {
    const std::string input = text_input(100000) + jov_test::random_bytes(400000, 9);
    compare(input, 4, tiny(16384, nullptr), "text then random");
}

// Members below the threshold, and files that are not regular, keep the
// one-thread path; a budget with nothing spare does too.
TEST(ParallelFinder, SmallMembersAndEmptyBudgetsStayOnOneThread) {
    jov::ParallelStats stats;
    jov::ParallelOptions o = tiny(8192, &stats);
    o.min_member_bytes = 100001;
    jov::Compressor many;
    jov::ThreadBudget budget(4);
    many.share_threads(&budget, 4, o);
    pack(many, text_input(100000));
    EXPECT_EQ(stats.chunks, 0u);
    pack(many, text_input(100001));
    EXPECT_GT(stats.chunks, 0u);

    jov::ParallelStats none;
    jov::ParallelOptions o2 = tiny(8192, &none);
    jov::ThreadBudget empty(0);
    many.share_threads(&empty, 4, o2);
    pack(many, text_input(100000));
    EXPECT_EQ(none.chunks, 0u);
}

}  // namespace
