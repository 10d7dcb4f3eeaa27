// Blocks coded on a thread of their own (BlockPipeline) against the block
// writer coding each block itself: the same packed bytes, counts, marks and
// repair steps in the same order, and, when the cap stops the member, the
// same symbol to stop after.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "huffman/huffman.h"
#include "lz/block_pipeline.h"
#include "stream/stream.h"

namespace {

struct Sym {
    std::uint16_t symbol;
    std::uint16_t distance;
    bool long_match;  // its advances make a mark, after it is queued
};

// Three blocks of literals alone, each with counts that follow the
// Fibonacci numbers, so that its code needs more than 16 bits and is
// repaired (the rarest literals first; 14,544 literals fill a block of the
// full-size buffer, 1,818 groups of eight); then literals and matches of
// every length and distance.
std::vector<Sym> skewed_then_mixed(std::uint32_t seed) {
    constexpr std::size_t BLOCK_LITERALS = 14544;
    std::vector<Sym> out;
    for (int block = 0; block < 3; ++block) {
        std::uint32_t a = 1;
        std::uint32_t b = 1;
        for (std::uint16_t c = 0; c < 19; ++c) {
            out.insert(out.end(), a, Sym{static_cast<std::uint16_t>('A' + c), 0, false});
            b = a + b;
            a = b - a;
        }
        out.resize((block + 1) * BLOCK_LITERALS, Sym{'T', 0, false});
    }
    std::uint32_t x = seed;
    const auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t r = next();
        if (r % 2 != 0) {
            out.push_back({static_cast<std::uint16_t>('a' + (r >> 2) % 26), 0, false});
            continue;
        }
        const int length = 3 + static_cast<int>((r >> 2) % 254);
        out.push_back({jov::match_symbol(length), static_cast<std::uint16_t>(next() & jov::WINDOW_MASK), length > 100});
    }
    return out;
}

struct Coded {
    std::vector<std::uint8_t> packed;
    jov::MemberCounts counts;
    std::string progress;  // '.' a mark, "17" a repair step
    std::size_t symbols_passed = 0;
};

constexpr std::uint32_t NO_CAP = 0xFFFFFFFF;

// The one-thread loop's order: a mark before every fifth symbol, the
// symbol queued, the mark of a long match's advances; no symbol after the
// cap stops the member.
Coded code_alone(const std::vector<Sym>& symbols, std::uint32_t cap) {
    Coded c;
    c.counts.original_size = cap;
    jov::MemoryPackedOutput out;
    jov::BlockWriter writer;
    writer.start(c.counts, out, [&c] { c.progress += "17"; });
    for (const Sym& s : symbols) {
        if (c.symbols_passed % 5 == 0) c.progress += '.';
        writer.emit_symbol(s.symbol, s.distance);
        if (s.long_match) c.progress += '.';
        ++c.symbols_passed;
        if (c.counts.incompressible) break;
    }
    writer.finish();
    c.packed = out.bytes;
    return c;
}

// The same symbols through a writer in hand-off mode, coded by a pipeline.
Coded code_handed_off(const std::vector<Sym>& symbols, std::uint32_t cap) {
    Coded c;
    jov::MemberCounts parse_counts;
    parse_counts.original_size = cap;
    std::uint64_t marks = 0;
    jov::MemoryPackedOutput out;
    jov::MemoryPackedOutput unused;
    const std::function<void()> mark = [&c] { c.progress += '.'; };
    const std::function<void()> repaired = [&c] { c.progress += "17"; };
    jov::BlockWriter writer;
    writer.start(parse_counts, unused);
    std::optional<jov::BlockPipeline> pipeline;
    pipeline.emplace(writer.symbol_buffer_size(), out, parse_counts, marks, mark, repaired);
    writer.hand_off_blocks(*pipeline);
    std::size_t passed = 0;
    for (const Sym& s : symbols) {
        if (passed % 5 == 0) ++marks;
        writer.emit_symbol(s.symbol, s.distance);
        if (s.long_match) ++marks;
        ++passed;
        if (jov::ParsePoint* point = pipeline->pending()) {
            point->marks = marks;
            point->bytes_read = passed;
            if (!pipeline->submit()) break;
        }
    }
    pipeline->finish(writer.last_block());
    const jov::ParsePoint* stop = pipeline->stop_point();
    c.symbols_passed = stop != nullptr ? stop->bytes_read : passed;
    c.counts = pipeline->counts();
    pipeline.reset();
    EXPECT_TRUE(unused.bytes.empty());
    c.packed = out.bytes;
    return c;
}

void expect_same(const Coded& handed, const Coded& alone) {
    EXPECT_TRUE(handed.packed == alone.packed);
    EXPECT_EQ(handed.counts.packed_size, alone.counts.packed_size);
    EXPECT_EQ(handed.counts.incompressible, alone.counts.incompressible);
    EXPECT_EQ(handed.progress, alone.progress);
    EXPECT_EQ(handed.symbols_passed, alone.symbols_passed);
}

TEST(BlockPipeline, CodesAsTheWriterDoesWithRepairsMarksAndTheCap) {
    const std::vector<Sym> symbols = skewed_then_mixed(5);
    const Coded full = code_alone(symbols, NO_CAP);
    ASSERT_NE(full.progress.find("17"), std::string::npos) << "the symbols must make a code be repaired";
    expect_same(code_handed_off(symbols, NO_CAP), full);
    // Caps that stop the member in every block, the first and the last
    // among them, and caps around the member's packed size.
    const auto size = static_cast<std::uint32_t>(full.packed.size());
    std::vector<std::uint32_t> caps{0, 100, size - 1, size, size + 1};
    for (std::uint32_t cap = 1000; cap < size; cap += 2500) caps.push_back(cap);
    int stops_after_a_marking_match = 0;
    for (const std::uint32_t cap : caps) {
        SCOPED_TRACE(cap);
        const Coded alone = code_alone(symbols, cap);
        if (alone.counts.incompressible && symbols[alone.symbols_passed - 1].long_match) ++stops_after_a_marking_match;
        for (int round = 0; round < 2; ++round) expect_same(code_handed_off(symbols, cap), alone);
    }
    EXPECT_GT(stops_after_a_marking_match, 0) << "a cap must stop the member after a match with a mark";
}

// A member shorter than a block: its one block is its last.
TEST(BlockPipeline, OneBlockMembers) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9000}}) {
        std::vector<Sym> symbols = skewed_then_mixed(9);
        symbols.resize(n);
        for (const std::uint32_t cap : {NO_CAP, 10u}) {
            const Coded alone = code_alone(symbols, cap);
            const Coded handed = code_handed_off(symbols, cap);
            EXPECT_TRUE(handed.packed == alone.packed) << n;
            EXPECT_EQ(handed.counts.packed_size, alone.counts.packed_size) << n;
            EXPECT_EQ(handed.progress, alone.progress) << n;
        }
    }
}

}  // namespace
