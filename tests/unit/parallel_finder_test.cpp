// The match finder of one member on several threads: the comparable state
// of a finder, and members packed with chunks searched side by side,
// compared byte for byte (packed stream, counts, marks, where the source is
// left, the window image) with the one-thread compressor's; and files that
// another thread changes while they are packed, whose members must be the
// one-thread members of the bytes that were read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lz/finder_state.h"
#include "lz/lz.h"
#include "lz/match_finder.h"
#include "lz/parallel_finder.h"
#include "file_rewriter.h"
#include "packed_input.h"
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

// The member compressor has just packed, with what it left.
Packed packed_by(const jov::Compressor& compressor, jov_test::PackedMember member) {
    Packed p{std::move(member), {}, false, false};
    p.window.assign(compressor.window().begin(), compressor.window().end());
    p.to_end = compressor.packed_to_end();
    p.alone = compressor.packed_alone();
    return p;
}

Packed pack(jov::Compressor& compressor, const std::string& input) {
    return packed_by(compressor, jov_test::pack_member(compressor, input));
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
// repairs run often; chunks are split whenever half a chunk is left while
// the parse waits.
jov::ParallelOptions tiny(std::uint32_t warm_up, jov::ParallelStats* stats) {
    jov::ParallelOptions o;
    o.chunk_bytes = 16384;
    o.first_chunk_bytes = 16384;
    o.min_split_bytes = 8192;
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
// whole windows: still exact, with the chunks those make (none split).
TEST(ParallelFinder, ChunkSizesAreTakenUpToWholeWindows) {
    jov::ParallelOptions o = tiny(5000, nullptr);
    o.chunk_bytes = 10000;
    o.min_split_bytes = 0;
    const jov::ParallelStats stats = compare(text_input(200000), 3, o, "chunks of 10000, warm-up 5000");
    EXPECT_EQ(stats.chunks, 200000 / 16384 + 1);
    o.chunk_bytes = 0;
    EXPECT_EQ(compare(text_input(100000), 2, o, "chunks of 0").chunks, 100000 / 8192 + 1);
}

// One chunk in flight beyond the parse's, and three more threads than it
// can keep busy: the idle ones split it while the parse waits, over and
// over, the last chunk too; every piece is checked like a chunk.
TEST(ParallelFinder, ChunksSplitWhileTheParseWaitsStayExact) {
    jov::ParallelOptions o;
    o.min_member_bytes = 0;
    o.max_chunks_in_flight = 2;
    o.min_split_bytes = 16384;
    std::uint64_t splits = 0;
    for (const Kind& kind : KINDS) {
        for (const std::uint32_t warm : {0u, 16384u}) {
            o.warm_up_bytes = warm;
            splits += compare(kind.make(400001), 4, o, std::string(kind.name) + " warm " + std::to_string(warm)).splits;
        }
    }
    EXPECT_GT(splits, 0u);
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

// ---- Files that change while they are packed ----

constexpr std::size_t CHANGING_BYTES = 2u << 20;

// What the changing thread sees of the packing: the marks it has made so
// far, and whether it has ended.
struct Progress {
    std::atomic<unsigned> marks{0};
    std::atomic<bool> done{false};
    // Until n marks, or the end.
    void wait_for_marks(unsigned n) const {
        while (marks < n && !done) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

// The three rounds of a cut or a growth differ in when it comes: after the
// first fill, or once the parse has passed 40 or 150 windows (of the 256 in
// the file), with the reads up to five chunks ahead of it.
constexpr unsigned ROUNDS = 3;
constexpr unsigned CHANGE_AT_MARK[ROUNDS] = {1, 40, 150};

// Pieces rewritten in place all through the packing, at other offsets and
// another pace in each round.
void rewrite_in_place(const jov_test::fs::path& file, unsigned round, const Progress& progress) {
    jov_test::FileRewriter rewriter(file, CHANGING_BYTES, 1000 + round * 20000, text_input(1u << 17),
                                    std::chrono::microseconds(round * 100));
    progress.wait_for_marks(~0u);  // to the end
}

// Cut short, at the parse's position then, a little ahead of it (within
// the reads of tiny chunks) or far ahead (beyond them, within those of the
// default chunks).
void cut_short(const jov_test::fs::path& file, unsigned round, const Progress& progress) {
    constexpr std::size_t AHEAD[ROUNDS] = {0, 50000, 700000};
    progress.wait_for_marks(CHANGE_AT_MARK[round]);
    std::error_code ec;
    jov_test::fs::resize_file(file, std::size_t{progress.marks} * jov::WINDOW_SIZE + AHEAD[round], ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Grown by 1 MiB in pieces of 64 KiB, text with 4 KiB of random bytes
// each, with pauses that differ by round: the reads may find the end
// before, among or after the pieces.
void append_to(const jov_test::fs::path& file, unsigned round, const Progress& progress) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    progress.wait_for_marks(CHANGE_AT_MARK[round]);
    constexpr int PAUSE_MS[ROUNDS] = {0, 1, 5};
    const std::string text = text_input(1u << 17);
    for (std::uint32_t i = 0; i < 16 && !progress.done; ++i) {
        const std::string piece = text.substr(i * 1000, 61440) + jov_test::random_bytes(4096, 50 + i);
        EXPECT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS[round]));
    }
    close(fd);
}

struct Change {
    const char* name;
    void (*run)(const jov_test::fs::path& file, unsigned round, const Progress& progress);
};
const Change CHANGES[] = {
    {"rewritten in place", rewrite_in_place},
    {"cut short", cut_short},
    {"appended to", append_to},
};

// The member of a file that changed while it was packed decodes, as many
// bytes as its counts give, to bytes with the checksum they give; and one
// thread, from the same window image, packs those bytes into the same
// member, counts, marks and window. The member is packed alone (its first
// fill is whole before any change), so it decodes without that image.
void expect_one_thread_member_of_what_was_read(const Packed& many, const std::string& image, const std::string& what) {
    const jov::MemberCounts& counts = many.member.counts;
    // At most a sixteenth of it is random: packed to its end, not stored.
    ASSERT_FALSE(counts.incompressible) << what;
    jov_test::PackedInput in(jov_test::to_bytes(many.member.packed));
    jov::Decompressor decompressor;
    const std::string read = jov_test::decode_member(decompressor, in, counts.original_size);
    EXPECT_EQ(jov::crc_fold(0, reinterpret_cast<const std::uint8_t*>(read.data()), read.size()), counts.data_crc)
        << what;
    jov::Compressor one;
    one.set_window(jov_test::to_bytes(image));
    expect_same(pack(one, read), many, what);
}

TEST(ParallelFinder, AFileThatChangesWhileItIsPackedGivesTheOneThreadMemberOfWhatWasRead) {
    const std::string text = text_input(CHANGING_BYTES);
    const std::string image = jov_test::random_bytes(jov::TEXT_WINDOW_BYTES, 77);
    const std::pair<const char*, jov::ParallelOptions> option_sets[] = {
        {"tiny chunks", tiny(8192, nullptr)},
        {"default chunks", jov::ParallelOptions{}},
    };
    for (const auto& [options_name, options] : option_sets) {
        for (const Change& change : CHANGES) {
            for (unsigned round = 0; round < ROUNDS; ++round) {
                const std::string what =
                    jov_test::concatenated({options_name, ", ", change.name, ", round ", std::to_string(round)});
                jov_test::ScratchDir dir;
                const jov_test::fs::path file = dir / "changing";
                jov_test::write_file(file, text);
                std::FILE* const source = std::fopen(file.c_str(), "rb");
                ASSERT_NE(source, nullptr);
                jov::ParallelStats stats;
                jov::ParallelOptions o = options;
                o.stats = &stats;
                jov::Compressor many;
                many.set_window(jov_test::to_bytes(image));
                jov::ThreadBudget budget(4);
                many.share_threads(&budget, 4, o);
                Progress progress;
                std::thread changer([&] { change.run(file, round, progress); });
                jov_test::PackedMember member = jov_test::pack_member(many, source, [&progress] { ++progress.marks; });
                progress.done = true;
                changer.join();
                std::fclose(source);
                EXPECT_GT(stats.chunks, 0u) << what << ": packed on one thread";
                expect_one_thread_member_of_what_was_read(packed_by(many, std::move(member)), image, what);
            }
        }
    }
}

}  // namespace
