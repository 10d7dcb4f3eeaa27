// The block writer: exact streams, block capacity per buffer size, the
// buffer's fall-back sizes, the packed-size cap, state carried between
// members, and random symbol streams read back by a small decoder of the
// block format kept here in the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "huffman/huffman.h"
#include "stream/stream.h"
#include "text/text_stream.h"

namespace {

constexpr std::uint32_t NO_CAP = 0xFFFFFFFFu;

struct Sym {
    std::uint16_t symbol;
    std::uint16_t distance;
    bool operator==(const Sym&) const = default;
};

Sym lit(int byte) { return {static_cast<std::uint16_t>(byte), 0}; }
Sym match(int length, int distance) { return {jov::match_symbol(length), static_cast<std::uint16_t>(distance)}; }

std::ostream& operator<<(std::ostream& os, const Sym& s) { return os << "{" << s.symbol << ", " << s.distance << "}"; }

using Fields = std::vector<std::pair<int, unsigned>>;  // (width, value)

// Packs bit fields most significant bit first. A last partial byte is
// dropped, as the writer never emits one.
std::vector<std::uint8_t> pack_fields(const Fields& fields) {
    std::vector<std::uint8_t> out;
    unsigned byte = 0;
    int used = 0;
    for (const auto& [width, value] : fields) {
        for (int b = width - 1; b >= 0; --b) {
            byte = (byte << 1) | ((value >> b) & 1);
            if (++used == 8) {
                out.push_back(static_cast<std::uint8_t>(byte));
                byte = 0;
                used = 0;
            }
        }
    }
    return out;
}

// An archive text on a temporary file, with the counts of a fresh member
// and the packed output that encodes into it; bytes() decodes the text
// written so far.
class ArchiveOut {
public:
    explicit ArchiveOut(std::uint32_t original, std::uint32_t packed_start = 0) {
        counts.original_size = original;
        counts.packed_size = packed_start;
    }
    ~ArchiveOut() { std::fclose(text.file); }
    ArchiveOut(const ArchiveOut&) = delete;
    ArchiveOut& operator=(const ArchiveOut&) = delete;

    std::vector<std::uint8_t> bytes() {
        std::fflush(text.file);
        std::rewind(text.file);
        jov::TextStream in{text.file, 0, 0};
        std::vector<std::uint8_t> out;
        for (int b; (b = jov::text_get_byte(in)) >= 0;) out.push_back(static_cast<std::uint8_t>(b));
        std::fseek(text.file, 0, SEEK_END);
        return out;
    }

    jov::TextStream text{std::tmpfile(), 0, 0};
    jov::MemberCounts counts;
    jov::TextPackedOutput packed{text};
};

struct MemberOutput {
    std::vector<std::uint8_t> bytes;
    std::uint32_t packed_size;
    bool incompressible;
};

// One member as the compression driver writes it: no symbol once the cap is hit.
MemberOutput write_member(jov::BlockWriter& writer, const std::vector<Sym>& symbols, std::uint32_t original = NO_CAP,
                          std::uint32_t packed_start = 0) {
    ArchiveOut out(original, packed_start);
    writer.start(out.counts, out.packed);
    for (const Sym& s : symbols) {
        if (out.counts.incompressible) break;
        writer.emit_symbol(s.symbol, s.distance);
    }
    writer.finish();
    return {out.bytes(), out.counts.packed_size, out.counts.incompressible};
}

// ---- A decoder of the block format, for reading the writer's output back.

class BitSource {
public:
    explicit BitSource(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    unsigned get(int n) {
        unsigned v = 0;
        for (; n > 0; --n) v = (v << 1) | next_bit();
        return v;
    }
    std::size_t position() const { return pos_; }
    bool overran() const { return overran_; }

private:
    unsigned next_bit() {
        const std::size_t at = pos_++;
        if (at / 8 >= bytes_.size()) {
            overran_ = true;
            return 0;
        }
        return (bytes_[at / 8] >> (7 - at % 8)) & 1;
    }
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
    bool overran_ = false;
};

// A canonical code given by its lengths, or one symbol coded in no bits.
struct TestCode {
    std::vector<std::uint8_t> lengths;
    int only = -1;
    std::vector<int> counts = std::vector<int>(17, 0);
    std::vector<int> sorted;  // symbols by length, then by value

    static TestCode single(unsigned symbol) {
        TestCode c;
        c.only = static_cast<int>(symbol);
        return c;
    }
    static TestCode from_lengths(std::vector<std::uint8_t> lengths) {
        TestCode c;
        c.lengths = std::move(lengths);
        std::uint32_t kraft = 0;
        for (int length = 1; length <= 16; ++length) {
            for (std::size_t s = 0; s < c.lengths.size(); ++s) {
                if (c.lengths[s] == length) {
                    c.sorted.push_back(static_cast<int>(s));
                    ++c.counts[length];
                    kraft += 1u << (16 - length);
                }
            }
        }
        EXPECT_EQ(kraft, 65536u) << "code lengths do not form a complete code of at most 16 bits";
        EXPECT_NE(c.lengths.back() + 0, 0) << "a trailing zero length was sent";
        return c;
    }
    int decode(BitSource& in) const {
        if (only >= 0) return only;
        int code = 0, first = 0, index = 0;
        for (int length = 1; length <= 16; ++length) {
            code |= static_cast<int>(in.get(1));
            if (code - counts[length] < first) return sorted[index + code - first];
            index += counts[length];
            first = (first + counts[length]) << 1;
            code <<= 1;
        }
        ADD_FAILURE() << "no code matches at bit " << in.position();
        return -1;
    }
};

// Lengths sent in the small-length coding, with the 2-bit zero count right
// after entry skip_pos - 1 (none for skip_pos < 0).
TestCode read_small_lengths(BitSource& in, unsigned n, int count_bits, int skip_pos) {
    const unsigned count = in.get(count_bits);
    if (count == 0) return TestCode::single(in.get(count_bits));
    EXPECT_LE(count, n);
    std::vector<std::uint8_t> lengths(n, 0);
    unsigned i = 0;
    unsigned skipped = 0;
    while (i < count && i < n) {
        unsigned length = in.get(3);
        if (length == 7) {
            while (in.get(1) != 0 && length < 17) ++length;
        }
        lengths[i++] = static_cast<std::uint8_t>(length);
        if (static_cast<int>(i) == skip_pos) {
            skipped = in.get(2);
            i += skipped;
        }
    }
    if (skip_pos >= 0 && count >= static_cast<unsigned>(skip_pos)) {
        unsigned zeros = 0;
        while (skip_pos + zeros < 6 && lengths[skip_pos + zeros] == 0) ++zeros;
        EXPECT_EQ(skipped, zeros) << "the zero count must cover every zero among entries 3 to 5";
    }
    lengths.resize(count);
    return TestCode::from_lengths(std::move(lengths));
}

struct DecodedBlock {
    unsigned count = 0;
    Fields zero_runs;  // length-code symbols 0, 1, 2 with their extra values, in order
    std::vector<Sym> symbols;
};

DecodedBlock read_block(BitSource& in) {
    DecodedBlock block;
    block.count = in.get(16);
    const TestCode lencode = read_small_lengths(in, 19, 5, 3);
    TestCode litlen;
    const unsigned sent = in.get(9);
    if (sent == 0) {
        litlen = TestCode::single(in.get(9));
    } else {
        std::vector<std::uint8_t> lengths;
        while (lengths.size() < sent) {
            const int s = lencode.decode(in);
            if (s < 0) break;
            if (s >= 3) {
                lengths.push_back(static_cast<std::uint8_t>(s - 2));
                continue;
            }
            const unsigned extra = s == 1 ? in.get(4) : s == 2 ? in.get(9) : 0;
            block.zero_runs.emplace_back(s, extra);
            lengths.insert(lengths.end(), s == 0 ? 1 : s == 1 ? extra + 3 : extra + 20, 0);
        }
        EXPECT_EQ(lengths.size(), sent) << "a zero run goes past the sent lengths";
        lengths.resize(sent);
        litlen = TestCode::from_lengths(std::move(lengths));
    }
    const TestCode dist = read_small_lengths(in, 14, 4, -1);
    for (unsigned k = 0; k < block.count; ++k) {
        const int s = litlen.decode(in);
        if (s < 0) break;
        std::uint16_t d = 0;
        if (s >= 256) {
            const int c = dist.decode(in);
            if (c < 0) break;
            d = static_cast<std::uint16_t>(c <= 1 ? c : (1u << (c - 1)) | in.get(c - 1));
        }
        block.symbols.push_back({static_cast<std::uint16_t>(s), d});
    }
    return block;
}

// Reads blocks until total symbols are decoded (one block at least), then
// checks the stream's end: the closing bits fill the last byte with zeros,
// and no whole byte follows the last block.
std::vector<DecodedBlock> read_stream(const std::vector<std::uint8_t>& bytes, std::size_t total) {
    BitSource in(bytes);
    std::vector<DecodedBlock> blocks;
    std::size_t decoded = 0;
    do {
        blocks.push_back(read_block(in));
        decoded += blocks.back().symbols.size();
        if (blocks.back().symbols.size() != blocks.back().count || in.overran()) break;
    } while (decoded < total);
    EXPECT_FALSE(in.overran()) << "the stream ends inside a block";
    const std::size_t end = in.position();
    EXPECT_EQ(bytes.size(), (end + 7) / 8);
    EXPECT_EQ(in.get(static_cast<int>(bytes.size() * 8 - std::min(end, bytes.size() * 8))), 0u);
    return blocks;
}

std::vector<Sym> all_symbols(const std::vector<DecodedBlock>& blocks) {
    std::vector<Sym> out;
    for (const auto& b : blocks) out.insert(out.end(), b.symbols.begin(), b.symbols.end());
    return out;
}

// Literals and matches with skewed literal values, mostly short matches and
// distances of every class, including the extremes.
std::vector<Sym> random_symbols(std::size_t count, std::uint32_t seed, unsigned match_percent) {
    std::uint32_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::vector<Sym> out;
    while (out.size() < count) {
        const std::uint32_t r = next();
        if (r % 100 >= match_percent) {
            out.push_back(lit(r % 4 == 0 ? (r >> 8) & 0xFF : "etaoin shrdlu"[(r >> 8) % 13]));
            continue;
        }
        const std::uint32_t q = next();
        const int length = q % 8 == 0 ? 3 + static_cast<int>((q >> 3) % 254) : 3 + static_cast<int>((q >> 3) % 6);
        const int c = static_cast<int>((q >> 12) % 14);
        int distance = c == 0 ? 0 : (1 << (c - 1)) + static_cast<int>((q >> 16) % (1u << (c - 1)));
        if ((q >> 28) == 0) distance = 8191;
        out.push_back(match(length, distance));
    }
    return out;
}

class BlockWriterTest : public testing::Test {
protected:
    // Each test starts with a writer of its own, whose first start
    // allocates a buffer of the full size.
    jov::BlockWriter writer;
};

// ---- Exact streams.

struct StreamCase {
    std::string name;
    std::vector<Sym> symbols;
    std::vector<std::uint8_t> expected;
};

std::vector<Sym> every_byte_once() {
    std::vector<Sym> s;
    for (int b = 0; b < 256; ++b) s.push_back(lit(b));
    return s;
}

std::vector<std::uint8_t> every_byte_once_stream() {
    // All 256 lengths are 8, so the length code is the single symbol 10
    // and the lengths cost nothing after their count.
    Fields f{{16, 256}, {5, 0}, {5, 10}, {9, 256}, {4, 0}, {4, 0}};
    for (unsigned b = 0; b < 256; ++b) f.emplace_back(8, b);
    f.emplace_back(7, 0);
    return pack_fields(f);
}

std::vector<StreamCase> stream_cases() {
    return {
        {"two_literals", {lit(0x61), lit(0x62)}, {0x00, 0x02, 0x20, 0x04, 0x26, 0x31, 0x37, 0x00, 0x40}},
        {"one_literal", {lit(0x41)}, {0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}},
        {"no_symbol", {}, {0, 0, 0, 0, 0, 0, 0}},
        // One repeated literal: no symbol bits at all.
        {"repeated_literal", std::vector<Sym>(10, lit('x')),
         pack_fields({{16, 10}, {5, 0}, {5, 0}, {9, 0}, {9, 'x'}, {4, 0}, {4, 0}, {7, 0}})},
        {"shortest_match_at_distance_0",
         {match(3, 0), match(3, 0)},
         pack_fields({{16, 2}, {5, 0}, {5, 0}, {9, 0}, {9, 256}, {4, 0}, {4, 0}, {7, 0}})},
        {"longest_match_at_distance_8191",
         {match(256, 8191)},
         pack_fields({{16, 1}, {5, 0}, {5, 0}, {9, 0}, {9, 509}, {4, 0}, {4, 13}, {12, 0xFFF}, {7, 0}})},
        // Symbols 256 and 257 with codes 0 and 1; the length code holds
        // symbol 2 (the 256 leading zeros) and symbol 3 (length 1), sent as
        // lengths 0, 0, 1, zero count 0, 1; all distances in class 3.
        {"matches_of_one_class",
         {match(3, 5), match(4, 6), match(4, 7)},
         pack_fields({{16, 3}, {5, 4}, {3, 0}, {3, 0}, {3, 1}, {2, 0}, {3, 1}, {9, 258}, {1, 0}, {9, 236}, {1, 1},
                      {1, 1},  {4, 0}, {4, 3}, {1, 0}, {2, 1}, {1, 1}, {2, 2}, {1, 1},   {2, 3}, {7, 0}})},
        {"every_byte_once", every_byte_once(), every_byte_once_stream()},
    };
}

class ExactStream : public BlockWriterTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(ExactStream, WritesExpectedBytes) {
    const MemberOutput out = write_member(writer, GetParam().symbols);
    EXPECT_EQ(out.bytes, GetParam().expected);
    EXPECT_EQ(out.packed_size, out.bytes.size());
    EXPECT_EQ(out.incompressible, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExactStream, testing::ValuesIn(stream_cases()),
                         [](const testing::TestParamInfo<StreamCase>& param_info) { return param_info.param.name; });

// Zero runs between the literal/length lengths: 1, 2, 3, 18, 19, 20 and 439
// zeros; trailing zeros are cut off by the count.
TEST_F(BlockWriterTest, CodesZeroRunsOfEveryKind) {
    const std::vector<Sym> symbols{lit(0), lit(2), lit(5), lit(9), lit(28), lit(48), lit(69), match(256, 0)};
    const MemberOutput out = write_member(writer, symbols);
    const auto blocks = read_stream(out.bytes, symbols.size());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].symbols, symbols);
    const Fields expected{{0, 0}, {0, 0}, {0, 0}, {1, 0}, {1, 15}, {0, 0}, {1, 15}, {2, 0}, {2, 419}};
    EXPECT_EQ(blocks[0].zero_runs, expected);
}

// ---- Block capacity.

enum class Kind { Literals, Matches, Alternating, MatchGroupThenLiterals };

struct CapacityCase {
    std::string name;
    std::uint16_t buffer_limit;
    std::uint16_t buffer_size;
    Kind kind;
    unsigned per_block;
};

Sym capacity_symbol(Kind kind, unsigned i) {
    const bool is_match = kind == Kind::Matches || (kind == Kind::Alternating && i % 2 == 1) ||
                          (kind == Kind::MatchGroupThenLiterals && i < 8);
    return is_match ? match(3 + static_cast<int>(i % 254), static_cast<int>(i * 37 % 8192))
                    : lit(static_cast<int>(i * 7 % 256));
}

class BlockCapacity : public BlockWriterTest, public testing::WithParamInterface<CapacityCase> {};

// The buffer is flushed exactly when a group would start within the last 24
// bytes; nothing reaches the stream before that.
TEST_P(BlockCapacity, FlushesWhenTheNextGroupWouldNotFit) {
    const CapacityCase& c = GetParam();
    writer.reset_symbol_buffer(c.buffer_limit);
    std::vector<Sym> symbols;
    for (unsigned i = 0; i <= c.per_block; ++i) symbols.push_back(capacity_symbol(c.kind, i));

    ArchiveOut out(NO_CAP);
    writer.start(out.counts, out.packed);
    EXPECT_EQ(writer.symbol_buffer_size(), c.buffer_size);
    for (unsigned i = 0; i < c.per_block; ++i) writer.emit_symbol(symbols[i].symbol, symbols[i].distance);
    EXPECT_EQ(out.counts.packed_size, 0u) << "flushed before the buffer was full";
    writer.emit_symbol(symbols.back().symbol, symbols.back().distance);
    EXPECT_GT(out.counts.packed_size, 0u) << "not flushed when the next group would not fit";
    writer.finish();

    const auto blocks = read_stream(out.bytes(), symbols.size());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].count, c.per_block);
    EXPECT_EQ(blocks[1].count, 1u);
    EXPECT_EQ(all_symbols(blocks), symbols);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlockCapacity,
                         testing::Values(CapacityCase{"literals", 16384, 16384, Kind::Literals, 14544},
                                         CapacityCase{"matches", 16384, 16384, Kind::Matches, 5240},
                                         // Groups of 17 bytes: the 964th would start at 16371.
                                         CapacityCase{"alternating", 16384, 16384, Kind::Alternating, 7704},
                                         // One group of 25 bytes and 1815 of 9 end at 16360 exactly:
                                         // a group may not start there.
                                         CapacityCase{"group_at_the_margin", 16384, 16384, Kind::MatchGroupThenLiterals,
                                                      14528},
                                         // The smallest buffer: groups from 4107 on do not start.
                                         CapacityCase{"literals_smallest_buffer", 4131, 4131, Kind::Literals, 3656},
                                         CapacityCase{"matches_smallest_buffer", 4131, 4131, Kind::Matches, 1320}),
                         [](const testing::TestParamInfo<CapacityCase>& param_info) { return param_info.param.name; });

// ---- Buffer allocation.

// Each size that fails gives way to nine tenths of it, down to the floor.
TEST_F(BlockWriterTest, FallsBackThroughBufferSizes) {
    const std::vector<std::uint16_t> sizes{16384, 14742, 13266, 11934, 10737, 9657, 8685,
                                           7812,  7029,  6318,  5679,  5103,  4590, 4131};
    ArchiveOut out(NO_CAP);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE(sizes[k]);
        writer.reset_symbol_buffer(sizes[k]);
        writer.start(out.counts, out.packed);
        EXPECT_EQ(writer.symbol_buffer_size(), sizes[k]);
        if (k + 1 < sizes.size()) {
            writer.reset_symbol_buffer(static_cast<std::uint16_t>(sizes[k] - 1));
            writer.start(out.counts, out.packed);
            EXPECT_EQ(writer.symbol_buffer_size(), sizes[k + 1]);
        }
    }
}

TEST_F(BlockWriterTest, EndsTheRunWhenEvenTheSmallestBufferFails) {
    ArchiveOut out(NO_CAP);
    writer.reset_symbol_buffer(4130);
    try {
        writer.start(out.counts, out.packed);
        ADD_FAILURE() << "the buffer was allocated";
    } catch (const jov::FatalError& error) {
        EXPECT_STREQ(error.what(), "Out of memory");
    }
    EXPECT_EQ(writer.symbol_buffer_size(), 0);
}

// The buffer is taken once; later members reuse it.
TEST_F(BlockWriterTest, KeepsTheBufferAcrossMembers) {
    write_member(writer, {lit(1)});
    writer.reset_symbol_buffer(jov::SYMBOL_BUFFER_START_SIZE);
    write_member(writer, {lit(1)});
    ASSERT_EQ(writer.symbol_buffer_size(), jov::SYMBOL_BUFFER_START_SIZE);
    // A lower limit now has no effect: no new allocation happens.
    ArchiveOut out(NO_CAP);
    writer.start(out.counts, out.packed);
    writer.start(out.counts, out.packed);
    EXPECT_EQ(writer.symbol_buffer_size(), jov::SYMBOL_BUFFER_START_SIZE);
}

// ---- The packed-size cap.

struct CapCase {
    std::string name;
    std::vector<Sym> symbols;
    std::uint32_t packed_start;
    std::uint32_t original;
    std::size_t written;  // bytes of the uncapped stream that reach the archive
    std::uint16_t incompressible;
};

class PackedSizeCap : public BlockWriterTest, public testing::WithParamInterface<CapCase> {};

TEST_P(PackedSizeCap, WritesOnlyBelowTheCap) {
    const CapCase& c = GetParam();
    const auto full = write_member(writer, c.symbols).bytes;
    const MemberOutput out = write_member(writer, c.symbols, c.original, c.packed_start);
    EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(c.written)));
    EXPECT_EQ(out.packed_size, c.packed_start + c.written);
    EXPECT_EQ(out.incompressible, c.incompressible);
}

const std::vector<Sym> TWO_LITERALS{lit(0x61), lit(0x62)};  // a 9-byte stream

INSTANTIATE_TEST_SUITE_P(Cases, PackedSizeCap,
                         testing::Values(CapCase{"nothing_read", TWO_LITERALS, 0, 0, 0, 1},
                                         CapCase{"empty_member", {}, 0, 0, 0, 1},
                                         CapCase{"one_byte_left", TWO_LITERALS, 4, 5, 1, 1},
                                         CapCase{"cap_inside_the_code_lengths", TWO_LITERALS, 0, 3, 3, 1},
                                         CapCase{"cap_at_the_closing_byte", TWO_LITERALS, 0, 8, 8, 1},
                                         CapCase{"stream_just_below_the_cap", TWO_LITERALS, 0, 9, 9, 0}),
                         [](const testing::TestParamInfo<CapCase>& param_info) { return param_info.param.name; });

// A cap reached while a full buffer is flushed: the stream stops there, the
// emit_symbol that flushed returns with incompressible set, and finish
// adds nothing.
TEST_F(BlockWriterTest, StopsAtTheCapDuringAFlush) {
    const auto symbols = random_symbols(20000, 99, 20);
    const auto full = write_member(writer, symbols).bytes;
    ASSERT_GT(full.size(), 2000u);
    for (std::uint32_t cap : {1u, 30u, 1000u, 2000u}) {
        SCOPED_TRACE(cap);
        ArchiveOut out(cap);
        writer.start(out.counts, out.packed);
        std::size_t queued = 0;
        while (!out.counts.incompressible && queued < symbols.size()) {
            writer.emit_symbol(symbols[queued].symbol, symbols[queued].distance);
            ++queued;
        }
        ASSERT_EQ(out.counts.incompressible, 1);
        EXPECT_LT(queued, symbols.size()) << "the cap must stop the member at its first flush";
        // Nothing more may be written, even where the cap would now allow
        // it: only the bytes completed before the cap, which finish hands
        // on.
        out.counts.original_size = NO_CAP;
        writer.finish();
        EXPECT_EQ(out.counts.packed_size, cap);
        EXPECT_EQ(out.bytes(), std::vector<std::uint8_t>(full.begin(), full.begin() + cap));
    }
}

// ---- State carried between members.

// A member after another, complete or abandoned at the cap in mid-block,
// writes the same bytes as after a fresh start.
TEST_F(BlockWriterTest, SecondMemberMatchesAFreshRun) {
    const auto second = random_symbols(17000, 7, 30);
    const MemberOutput fresh = write_member(writer, second);
    ASSERT_EQ(fresh.incompressible, 0);

    const auto first = random_symbols(15001, 8, 60);
    for (std::uint32_t first_cap : {NO_CAP, 500u, 0u}) {
        SCOPED_TRACE(first_cap);
        write_member(writer, first, first_cap);
        EXPECT_EQ(write_member(writer, second).bytes, fresh.bytes);
    }
}

// ---- Random streams read back.

struct RandomCase {
    std::string name;
    std::uint32_t seed;
    unsigned match_percent;
    std::size_t count;
};

class RandomStream : public BlockWriterTest, public testing::WithParamInterface<RandomCase> {};

TEST_P(RandomStream, ReadsBackTheSameSymbols) {
    const RandomCase& c = GetParam();
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const auto symbols = random_symbols(c.count, c.seed, c.match_percent);
    const MemberOutput out = write_member(writer, symbols);
    EXPECT_EQ(out.packed_size, out.bytes.size());
    const auto blocks = read_stream(out.bytes, symbols.size());
    EXPECT_GE(blocks.size(), 2u);
    EXPECT_EQ(all_symbols(blocks), symbols);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream,
                         testing::Values(RandomCase{"literals_only", 1, 0, 30000},
                                         RandomCase{"few_matches", 2, 10, 40000},
                                         RandomCase{"half_matches", 3, 50, 30000},
                                         RandomCase{"most_matches", 4, 90, 20000},
                                         RandomCase{"matches_only", 5, 100, 12000}),
                         [](const testing::TestParamInfo<RandomCase>& param_info) { return param_info.param.name; });

}  // namespace
