// Compression driver at the block writer's boundary: this executable links
// the dictionary coder with a block writer that only records what it is
// given, so the literals and matches of small members can be compared with
// the expected symbols one by one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "huffman/huffman.h"
#include "lz/lz.h"
#include "stream/stream.h"
#include "lz/match_finder.h"
#include "test_util.h"

namespace {

struct Symbol {
    std::uint16_t symbol;
    std::uint16_t distance;
    bool operator==(const Symbol&) const = default;
};

void PrintTo(const Symbol& s, std::ostream* os) {
    if (s.symbol < 256) {
        *os << "literal " << s.symbol;
    } else {
        *os << "match " << s.symbol << "/" << s.distance;
    }
}

// What the recording writer saw.
std::vector<Symbol> recorded;
int starts = 0;
int finishes = 0;
// After this many symbols the writer sets incompressible, as the bit writer
// does when the packed stream reaches the input's size; -1 never.
long stop_after = -1;

}  // namespace

namespace jov {

BlockWriter::~BlockWriter() = default;

void BlockWriter::start(MemberCounts& counts, PackedOutput&, std::function<void()>) {
    counts_ = &counts;
    ++starts;
    recorded.clear();
}

void BlockWriter::emit_symbol(std::uint16_t symbol, std::uint16_t distance) {
    EXPECT_FALSE(counts_->incompressible) << "symbol passed after incompressible was set";
    recorded.push_back({symbol, distance});
    if (static_cast<long>(recorded.size()) == stop_after) counts_->incompressible = true;
}

void BlockWriter::finish() { ++finishes; }

// The members here are packed on one thread: nothing codes blocks apart
// from the writer.
bool BlockWriter::end_full_block() {
    ADD_FAILURE() << "a block queued for the many-thread parse";
    return false;
}
void QueuedBlock::clear_freqs() { ADD_FAILURE() << "a block handed off"; }
void BlockCoder::start(MemberCounts&, PackedOutput&, std::function<void()>) {}
void BlockCoder::code_block(QueuedBlock&) { ADD_FAILURE() << "a block handed off"; }
void BlockCoder::finish(QueuedBlock&) { ADD_FAILURE() << "a block handed off"; }

}  // namespace jov

namespace {

Symbol lit(char c) { return {static_cast<std::uint8_t>(c), 0}; }
Symbol match(int length, int distance) {
    return {static_cast<std::uint16_t>(length + 253), static_cast<std::uint16_t>(distance)};
}

struct Outcome {
    std::vector<Symbol> symbols;
    std::string dots;
    std::uint32_t original_size;
    std::uint16_t data_crc;
};

// Compresses one member held in a temporary file. Without fresh_window the
// text window keeps what earlier members left in it.
Outcome compress(jov::Compressor& compressor, const std::string& input, bool fresh_window = true) {
    std::FILE* file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), file);
    std::rewind(file);
    if (fresh_window) compressor.set_window(std::vector<std::uint8_t>(jov::TEXT_WINDOW_BYTES, 0));
    jov::MemberCounts counts;
    jov::MemoryPackedOutput out;
    starts = finishes = 0;
    testing::internal::CaptureStderr();
    compressor.compress(file, counts, out, [] { std::fputc('.', stderr); });
    Outcome run{recorded, testing::internal::GetCapturedStderr(), counts.original_size, counts.data_crc};
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(finishes, 1);
    std::fclose(file);
    return run;
}

// Rebuilds the bytes that a list of symbols stands for.
std::string expand(const std::vector<Symbol>& symbols) {
    std::string out;
    for (const Symbol& s : symbols) {
        if (s.symbol < 256) {
            out += static_cast<char>(s.symbol);
            continue;
        }
        const std::size_t back = s.distance + 1u;
        if (back > out.size()) return out + "<match before the start>";
        for (int i = 0; i < s.symbol - 253; ++i) out += out[out.size() - back];
    }
    return out;
}

std::uint16_t crc_of(const std::string& bytes) {
    std::uint16_t crc = 0;
    for (char c : bytes) crc = jov::crc_update(crc, static_cast<std::uint8_t>(c));
    return crc;
}

class CompressSymbols : public testing::Test {
protected:
    void TearDown() override { stop_after = -1; }

    jov::Compressor compressor;
};

struct SymbolCase {
    const char* what;
    std::string input;
    std::vector<Symbol> expected;
};

TEST_F(CompressSymbols, SmallMembers) {
    const SymbolCase cases[] = {
        {"empty file", "", {}},
        {"one byte", "z", {lit('z')}},
        {"two bytes", "zy", {lit('z'), lit('y')}},
        {"four equal bytes", "aaaa", {lit('a'), match(3, 0)}},
        {"ten equal bytes, copying from the byte just behind", "aaaaaaaaaa", {lit('a'), match(9, 0)}},
        {"a 3-byte match gives way to a longer one at the next position",
         "xabcQbcdeRabcde",
         {lit('x'), lit('a'), lit('b'), lit('c'), lit('Q'), lit('b'), lit('c'), lit('d'), lit('e'), lit('R'), lit('a'),
          match(4, 5)}},
        {"a copy overlapping its own output", "abcabcabc", {lit('a'), lit('b'), lit('c'), match(6, 2)}},
        {"an equally long match at the next position keeps the held one",
         "abc1bcd2abcd",
         {lit('a'), lit('b'), lit('c'), lit('1'), lit('b'), lit('c'), lit('d'), lit('2'), match(3, 7), lit('d')}},
    };
    for (const SymbolCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome run = compress(compressor, c.input);
        EXPECT_EQ(run.symbols, c.expected);
        EXPECT_EQ(run.dots, ".");
        EXPECT_EQ(run.original_size, c.input.size());
        EXPECT_EQ(run.data_crc, crc_of(c.input));
    }
}

// The bytes beyond a member's input take part in the search. Here they
// continue a b c a b c ..., so the last positions find long matches that
// run past the input; lowered to the one or two bytes left, they are
// literals.
TEST_F(CompressSymbols, MatchesAreLoweredToTheInputLeft) {
    for (int i = jov::WINDOW_SIZE; i < jov::TEXT_WINDOW_BYTES; ++i) {
        compressor.match_finder().text_window[i] = static_cast<std::uint8_t>("abc"[(i - jov::WINDOW_SIZE) % 3]);
    }
    const Outcome run = compress(compressor, "abcab", false);
    EXPECT_EQ(run.symbols, (std::vector<Symbol>{lit('a'), lit('b'), lit('c'), lit('a'), lit('b')}));
}

struct DotCase {
    std::size_t size;
    const char* dots;
};

// One dot for the first fill and one per move of the window, also when the
// refill reads nothing (8192 bytes: the move at the position past the end).
TEST_F(CompressSymbols, ProgressDots) {
    const DotCase cases[] = {{0, "."}, {1, "."}, {8191, "."}, {8192, ".."}, {16383, ".."}, {16384, "..."}};
    for (const DotCase& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string input = jov_test::skewed_bytes(c.size, 99);
        const Outcome run = compress(compressor, input);
        EXPECT_EQ(run.dots, c.dots);
        EXPECT_EQ(expand(run.symbols), input);
    }
}

struct MeaningCase {
    const char* what;
    std::string (*make)(std::size_t, std::uint32_t);
    std::size_t size;
    std::uint32_t seed;
};

std::string text_sample(std::size_t n, std::uint32_t seed) {
    const std::string text = jov_test::read_file(jov_test::interop_dir() / "plain" / "gpl-2");
    std::string s;
    for (std::size_t from = seed % text.size(); s.size() < n; from = 0) s += text.substr(from, n - s.size());
    return s;
}

std::string one_value(std::size_t n, std::uint32_t seed) { return std::string(n, static_cast<char>(seed)); }

// The symbols rebuild the input exactly; every match is 3..256 bytes,
// 1..8191 back and inside the input.
TEST_F(CompressSymbols, SymbolsRebuildTheInput) {
    const MeaningCase cases[] = {
        {"random", jov_test::random_bytes, 30000, 1}, {"skewed", jov_test::skewed_bytes, 50000, 2},
        {"skewed", jov_test::skewed_bytes, 8449, 3},  {"text", text_sample, 60000, 500},
        {"one value", one_value, 20001, 'q'},         {"one value", one_value, 257, 0},
    };
    for (const MeaningCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " size " + std::to_string(c.size) + " seed " + std::to_string(c.seed));
        const std::string input = c.make(c.size, c.seed);
        const Outcome run = compress(compressor, input);
        EXPECT_EQ(expand(run.symbols), input);
        EXPECT_EQ(run.original_size, input.size());
        EXPECT_EQ(run.data_crc, crc_of(input));
        EXPECT_EQ(run.dots.size(), 1 + input.size() / jov::WINDOW_SIZE);
        for (const Symbol& s : run.symbols) {
            ASSERT_LE(s.symbol, 509);
            if (s.symbol >= 256) {
                ASSERT_LE(s.distance, 8190);
            }
        }
    }
}

struct StopCase {
    const char* what;
    std::string input;
    long stop_after;
    std::size_t symbols;
    const char* dots;
    std::uint32_t original_size;
};

// Once incompressible is set no symbol follows, but the advances over a
// match already passed are completed, refilling and dotting on the way.
TEST_F(CompressSymbols, EarlyEnd) {
    const StopCase cases[] = {
        {"set by a literal: nothing more is read", jov_test::random_bytes(20000, 5), 1, 1, ".", 8448},
        // Symbol 0 is a literal, then matches of 256 from offsets 1, 257, ...;
        // the 32nd, from offset 7937, runs over offset 8192 where the text moves.
        {"set by a match that crosses a move", std::string(20000, 'x'), 33, 33, "..", 16640},
        {"set by a match before the move", std::string(20000, 'x'), 32, 32, ".", 8448},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        stop_after = c.stop_after;
        const Outcome run = compress(compressor, c.input);
        EXPECT_EQ(run.symbols.size(), c.symbols);
        EXPECT_EQ(run.dots, c.dots);
        EXPECT_EQ(run.original_size, c.original_size);
        EXPECT_EQ(run.data_crc, crc_of(c.input.substr(0, c.original_size)));
    }
    stop_after = 33;
    const Outcome crossing = compress(compressor, std::string(20000, 'x'));
    ASSERT_EQ(crossing.symbols.size(), 33u);
    EXPECT_EQ(crossing.symbols.back(), match(256, 0));
    EXPECT_EQ(compressor.match_finder().scan_pos - jov::WINDOW_SIZE, 7937 + 256 - 8192);
}

// Two members back to back. The second member's search sees the first
// member's bytes beyond its own input, which may change the matches but not
// what they mean; when the first member leaves the window as zero-filled
// beyond the second's input as a fresh one, the symbols are identical.
TEST_F(CompressSymbols, SecondMemberDependsOnlyOnTheWindowsLeftOvers) {
    const std::string second = jov_test::skewed_bytes(6000, 41);
    const Outcome fresh = compress(compressor, second);

    compress(compressor, jov_test::skewed_bytes(5000, 42));
    const Outcome after_short = compress(compressor, second, false);
    EXPECT_EQ(after_short.symbols, fresh.symbols);

    compress(compressor, second.substr(0, 3000) + jov_test::skewed_bytes(30000, 43));
    const Outcome after_long = compress(compressor, second, false);
    EXPECT_EQ(expand(after_long.symbols), second);
    EXPECT_EQ(after_long.data_crc, fresh.data_crc);
}

}  // namespace
