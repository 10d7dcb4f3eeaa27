// The decompression driver: members rebuilt in calls of up to 8192 bytes
// into one window buffer, matches carried across calls, the buffer beyond a
// short last call left alone, members back to back, the known example
// streams and real members packed by another archiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "format/format.h"
#include "lz/lz.h"
#include "text/text_stream.h"
#include "packed_input.h"
#include "test_util.h"

namespace {

using jov_test::decode_member;
using jov_test::literal;
using jov_test::match;
using jov_test::PackedInput;
using jov_test::PackedSymbol;
using Blocks = std::vector<std::vector<PackedSymbol>>;

constexpr std::size_t WINDOW = jov::WINDOW_SIZE;

// "" when equal, else where the two first differ.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at);
}

std::vector<PackedSymbol> varied_literals(std::size_t count, unsigned seed) {
    std::vector<PackedSymbol> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(literal(static_cast<std::uint8_t>((i * 7 + seed) % 251)));
    return out;
}

std::vector<PackedSymbol> operator+(std::vector<PackedSymbol> a, const std::vector<PackedSymbol>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<PackedSymbol> flatten(const Blocks& blocks) {
    std::vector<PackedSymbol> all;
    for (const auto& block : blocks) all = all + block;
    return all;
}

TEST(Decompress, KnownExampleStreams) {
    jov::Decompressor decompressor;
    struct Case {
        std::vector<std::uint8_t> packed;
        std::string plain;
    };
    const Case cases[] = {
        {{0x00, 0x02, 0x20, 0x04, 0x26, 0x31, 0x37, 0x00, 0x40}, "ab"},
        {{0x00, 0x01, 0x00, 0x00, 0x04, 0x10, 0x00}, "A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain);
        PackedInput in(c.packed);
        EXPECT_EQ(decode_member(decompressor, in, static_cast<std::uint32_t>(c.plain.size())), c.plain);
        EXPECT_EQ(in.counts.packed_size, 0u) << "every packed byte is fetched";
    }
}

struct DriverCase {
    std::string name;
    Blocks blocks;
    std::uint32_t size;  // 0: the whole expansion
};

std::vector<DriverCase> driver_cases() {
    return {
        {"MatchCrossesIntoTheNextChunk", {varied_literals(8190, 1) + std::vector{match(10, 4), literal('e')}}, 0},
        {"LongMatchCrossesWithDistance0", {varied_literals(8000, 2) + std::vector{match(256, 0), match(200, 0)}}, 0},
        {"Distance8191CopiesExactly8192Back",
         {varied_literals(8192 + 100, 3) + std::vector{match(256, 8191), match(256, 8191), literal('!')}},
         0},
        {"MatchEndsExactlyAtTheChunkEnd", {varied_literals(8189, 4) + std::vector{match(3, 100), literal('n')}}, 0},
        {"Symbol256AfterVGivesVThreeMoreTimes", {{literal('v'), match(3, 0), literal('w')}}, 0},
        {"Symbol509Copies256Bytes", {{literal('p'), literal('q'), match(256, 1)}}, 0},
        {"EndsInTheMiddleOfAMatch", {{literal('x'), match(256, 0), literal('y')}}, 100},
        {"EndsBeforeTheLastSymbolsOfTheLastBlock",
         {varied_literals(300, 5), varied_literals(50, 6) + std::vector{match(3, 0)} + varied_literals(40, 7)},
         360},
        {"SeveralBlocksAcrossChunks",
         {varied_literals(5000, 8), varied_literals(5000, 9) + std::vector{match(256, 7000)},
          varied_literals(7000, 10)},
         0},
    };
}

void PrintTo(const DriverCase& c, std::ostream* os) { *os << c.name; }

class DecompressDriver : public testing::TestWithParam<DriverCase> {};

TEST_P(DecompressDriver, ProducesTheExpansionInChunks) {
    jov::Decompressor decompressor;
    const DriverCase& c = GetParam();
    std::string want = jov_test::expand_symbols(flatten(c.blocks));
    if (c.size != 0) want.resize(c.size);
    PackedInput in(jov_test::pack_blocks(c.blocks));
    EXPECT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(want.size())), want), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DecompressDriver, testing::ValuesIn(driver_cases()),
                         [](const testing::TestParamInfo<DriverCase>& param) { return param.param.name; });

TEST(Decompress, CrossingMatchContinuesAtIndexZeroFromTheBufferEnd) {
    jov::Decompressor decompressor;
    // 8190 literals, then 'a' 'b' repeated by a match of distance 1: the
    // second call copies from indices 8190 and 8191 of the first.
    PackedInput in(jov_test::pack_blocks({varied_literals(8190, 11) +
                                          std::vector{literal('a'), literal('b'), match(7, 1)}}));
    std::vector<std::uint8_t> window(WINDOW, 0);
    decompressor.start(in.stream, in.counts);
    decompressor.bytes(WINDOW, window.data());
    EXPECT_EQ(window[8190], 'a');
    EXPECT_EQ(window[8191], 'b');
    decompressor.bytes(7, window.data());
    EXPECT_EQ(std::string(window.begin(), window.begin() + 7), "abababa");
}

TEST(Decompress, ShortLastCallLeavesTheRestOfTheBuffer) {
    jov::Decompressor decompressor;
    const std::vector<PackedSymbol> symbols = varied_literals(WINDOW + 100, 12) + std::vector{match(50, 3)};
    const std::string want = jov_test::expand_symbols(symbols);
    PackedInput in(jov_test::pack_blocks({symbols}));
    std::vector<std::uint8_t> window(WINDOW, 0);
    decompressor.start(in.stream, in.counts);
    decompressor.bytes(WINDOW, window.data());
    const std::vector<std::uint8_t> before = window;
    decompressor.bytes(150, window.data());
    EXPECT_EQ(std::string(window.begin(), window.begin() + 150), want.substr(WINDOW));
    EXPECT_TRUE(std::equal(window.begin() + 150, window.end(), before.begin() + 150));
}

TEST(Decompress, SmallMemberInOneCallLeavesTheRestOfTheBuffer) {
    jov::Decompressor decompressor;
    PackedInput in(jov_test::pack_blocks({{literal('v'), match(3, 0)}}));
    std::vector<std::uint8_t> window(WINDOW, 0xA5);
    EXPECT_EQ(decode_member(decompressor, in, 4, window), "vvvv");
    EXPECT_TRUE(std::all_of(window.begin() + 4, window.end(), [](std::uint8_t b) { return b == 0xA5; }));
}

// Whether a member's matches copied from before its start: a match at
// member offset p with distance value d reaches there when d >= p, and in
// later chunks (offset 8192 on) none can.
TEST(Decompress, TellsWhetherAMatchReachedBeforeTheMembersStart) {
    struct ReachCase {
        const char* label;
        Blocks blocks;
        std::uint32_t size;
        bool reached;
    };
    const std::vector<ReachCase> cases = {
        {"literals only", {varied_literals(9000, 1)}, 9000, false},
        {"match first", {{match(3, 0)}}, 3, true},
        {"one byte back from offset 1", {{literal('a'), match(3, 0)}}, 4, false},
        {"from offset 0 at offset 2", {{literal('a'), literal('b'), match(3, 1)}}, 5, false},
        {"one byte before the start", {{literal('a'), literal('b'), match(3, 2)}}, 5, true},
        {"far back late in the first chunk", {varied_literals(8000, 2) + std::vector{match(256, 8000)}}, 8256, true},
        {"as far as the start, late in the first chunk",
         {varied_literals(8001, 3) + std::vector{match(256, 8000)}},
         8257,
         false},
        {"the farthest, in the second chunk", {varied_literals(8192, 4) + std::vector{match(256, 8191)}}, 8448, false},
        {"in a second block", {varied_literals(10, 5), {match(20, 10)}}, 30, true},
    };
    jov::Decompressor decompressor;
    for (const ReachCase& c : cases) {
        SCOPED_TRACE(c.label);
        PackedInput in(jov_test::pack_blocks(c.blocks));
        decode_member(decompressor, in, c.size);
        EXPECT_EQ(decompressor.reached_before_start(), c.reached);
    }
}

TEST(Decompress, SecondMemberDecodesAsAFreshOne) {
    jov::Decompressor decompressor;
    const Blocks second = {varied_literals(20, 13) + std::vector{match(30, 2)}, varied_literals(9000, 14)};
    const auto second_packed = jov_test::pack_blocks(second);
    const std::string want = jov_test::expand_symbols(flatten(second));
    std::string fresh;
    {
        PackedInput in(second_packed);
        fresh = decode_member(decompressor, in, static_cast<std::uint32_t>(want.size()));
    }
    {
        // The first member stops in the middle of a match and of a block.
        const Blocks first = {varied_literals(8180, 15) + std::vector{match(256, 0)} + varied_literals(10, 16)};
        PackedInput in(jov_test::pack_blocks(first));
        decode_member(decompressor, in, WINDOW);
    }
    PackedInput in(second_packed);
    const std::string after = decode_member(decompressor, in, static_cast<std::uint32_t>(want.size()));
    EXPECT_EQ(difference(after, fresh), "");
    EXPECT_EQ(difference(after, want), "");
}

// The bit reader decodes the text ahead of what it takes: after a member
// decoded to its end, the text must go on right after the member's packed
// bytes, and the next member must decode from there. The sizes put the
// first member's end inside the first text block, beyond it, and the
// marker byte between the two (a byte that needs its own shift character)
// on either side of a block's end.
TEST(Decompress, MembersBackToBackTakeExactlyTheirPackedBytes) {
    jov::Decompressor decompressor;
    constexpr std::uint8_t MARKER = 0xC8;
    for (const std::size_t first_literals : {1u, 300u, 7000u, 15000u, 16100u, 40000u}) {
        SCOPED_TRACE(first_literals);
        const Blocks first = {varied_literals(first_literals, 21) + std::vector{match(40, 0)},
                              varied_literals(first_literals / 2 + 1, 22)};
        const Blocks second = {varied_literals(500, 23) + std::vector{match(100, 0)} + varied_literals(9000, 24)};
        const auto first_packed = jov_test::pack_blocks(first);
        const auto second_packed = jov_test::pack_blocks(second);
        auto text = first_packed;
        text.push_back(MARKER);
        text.insert(text.end(), second_packed.begin(), second_packed.end());

        PackedInput in(text, static_cast<std::uint32_t>(first_packed.size()));
        const std::string first_want = jov_test::expand_symbols(flatten(first));
        EXPECT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(first_want.size())),
                             first_want),
                  "");
        EXPECT_EQ(in.counts.packed_size, 0u);
        EXPECT_EQ(jov::text_get_byte(in.stream), MARKER);
        in.counts.packed_size = static_cast<std::uint32_t>(second_packed.size());
        const std::string second_want = jov_test::expand_symbols(flatten(second));
        EXPECT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(second_want.size())),
                             second_want),
                  "");
        EXPECT_EQ(in.counts.packed_size, 0u);
        EXPECT_EQ(jov::text_get_byte(in.stream), -1);
    }
}

TEST(Decompress, RandomSymbolStreamsRoundTrip) {
    jov::Decompressor decompressor;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 next(seed);
        Blocks blocks;
        std::size_t produced = 0;
        const unsigned block_count = 1 + next() % 4;
        for (unsigned b = 0; b < block_count; ++b) {
            std::vector<PackedSymbol> block;
            const unsigned symbols = 1 + next() % 6000;
            for (unsigned i = 0; i < symbols; ++i) {
                const std::uint32_t r = next();
                if (produced == 0 || r % 3 != 0) {
                    block.push_back(literal(static_cast<std::uint8_t>(r % 5 == 0 ? r >> 8 : 'a' + (r >> 8) % 6)));
                    ++produced;
                    continue;
                }
                const int length =
                    r % 7 == 0 ? 3 + static_cast<int>((r >> 4) % 254) : 3 + static_cast<int>((r >> 4) % 10);
                const auto reach = std::min<std::size_t>(produced, WINDOW);
                const auto distance = static_cast<std::uint16_t>((r % 2 == 0 ? (r >> 12) % 16 : (r >> 12)) % reach);
                block.push_back(match(length, distance));
                produced += static_cast<std::size_t>(length);
            }
            blocks.push_back(block);
        }
        const std::string want = jov_test::expand_symbols(flatten(blocks));
        PackedInput in(jov_test::pack_blocks(blocks));
        EXPECT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(want.size())), want), "");
    }
}

// Matches copied in steps of several bytes must give what a copy one byte
// at a time gives: every distance value from 0 (a fill) to 15 (sources that
// overlap their output by a few bytes) and from 8183 to 8191 (sources just
// ahead of the output in the window), lengths below and above the step,
// starting just before the end of a call and of the window.
TEST(Decompress, OverlappingAndWrappingMatchesEqualAByteCopy) {
    jov::Decompressor decompressor;
    const int lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 100, 255, 256};
    std::vector<std::uint16_t> distances;
    for (std::uint16_t d = 0; d < 16; ++d) distances.push_back(d);
    for (std::uint16_t d = 8183; d < 8192; ++d) distances.push_back(d);
    for (const std::uint16_t distance : distances) {
        for (const int length : lengths) {
            for (const std::size_t before_end : {std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
                SCOPED_TRACE("distance " + std::to_string(distance) + " length " + std::to_string(length) + " from " +
                             std::to_string(before_end) + " before the chunk end");
                // Enough varied literals that every distance reaches back
                // into the member, then the match near a chunk end, then a
                // second one right behind it.
                std::vector<PackedSymbol> symbols = varied_literals(2 * WINDOW - before_end, distance + 1u);
                symbols.push_back(match(length, distance));
                symbols.push_back(match(length, static_cast<std::uint16_t>(distance ^ 1)));
                symbols.push_back(literal('z'));
                const std::string want = jov_test::expand_symbols(symbols);
                PackedInput in(jov_test::pack_blocks({symbols}));
                ASSERT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(want.size())), want),
                          "");
            }
        }
    }
}

std::uint32_t little_endian32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
    return v;
}

struct RealMember {
    const char* archive;
    const char* plain;
    std::uint32_t packed;
};

void PrintTo(const RealMember& m, std::ostream* os) { *os << m.archive; }

class RealData : public testing::TestWithParam<RealMember> {};

TEST_P(RealData, PackedMemberDecodesToThePlainFile) {
    jov::Decompressor decompressor;
    // Header: size byte, checksum byte, then the header proper, whose packed
    // and original sizes sit at offsets 7 and 11 of the archive.
    const std::string archive = jov_test::read_file(jov_test::interop_dir() / "lzh" / GetParam().archive);
    const std::string plain = jov_test::read_file(jov_test::interop_dir() / "plain" / GetParam().plain);
    const std::size_t start = 2 + static_cast<std::uint8_t>(archive.at(0));
    const std::uint32_t packed = little_endian32(archive, 7);
    ASSERT_EQ(archive.substr(2, 5), "-lh5-");
    ASSERT_EQ(packed, GetParam().packed);
    ASSERT_EQ(little_endian32(archive, 11), plain.size());
    ASSERT_LE(start + packed, archive.size());

    PackedInput in(jov_test::to_bytes(archive.substr(start, packed)));
    EXPECT_EQ(difference(decode_member(decompressor, in, static_cast<std::uint32_t>(plain.size())), plain), "");
    EXPECT_EQ(in.counts.packed_size, 0u) << "every packed byte is fetched";
}

INSTANTIATE_TEST_SUITE_P(Interop, RealData,
                         testing::Values(RealMember{"lha213__lh5.lzh", "gpl-2", 7004},
                                         RealMember{"lha213__lh5_long.lzh", "long.txt", 84000}));

}  // namespace
