// The block reader on small packed streams: single-symbol codes, the
// small-length coding and its skip field, zero runs, blocks back to back,
// and the header fields that are refused with "Bad table".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "huffman/huffman.h"
#include "stream/stream.h"
#include "packed_input.h"

namespace {

using jov_test::BitPacker;
using jov_test::BlockCodes;
using jov_test::literal;
using jov_test::match;
using jov_test::PackedInput;
using jov_test::PackedSymbol;

// Decodes count symbols, each match followed by its distance.
std::vector<PackedSymbol> decode_symbols(jov::BlockReader& reader, PackedInput& in, std::size_t count) {
    std::vector<PackedSymbol> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t s = reader.decode_litlen_symbol(in.stream, in.counts);
        const bool is_match = s >= jov::FIRST_MATCH_SYMBOL;
        out.push_back({s, is_match ? reader.decode_distance(in.stream, in.counts) : std::uint16_t{0}});
    }
    return out;
}

std::vector<PackedSymbol> literals(const std::vector<int>& bytes) {
    std::vector<PackedSymbol> out;
    for (int b : bytes) out.push_back({static_cast<std::uint16_t>(b), 0});
    return out;
}

TEST(BlockReader, SingleMatchSymbolTakesNoBitsButItsDistanceDoes) {
    BitPacker b;
    b.put(16, 3).put(5, 0).put(5, 0).put(9, 0).put(9, 300);  // form (c): only symbol 300
    b.put(4, 6);                                             // classes 2 and 5, one bit each
    for (unsigned length : {0, 0, 1, 0, 0, 1}) b.put_small_length(length);
    b.put(1, 0).put(1, 1);  // class 2, extra 1: distance 3
    b.put(1, 1).put(4, 9);  // class 5, extra 9: distance 25
    b.put(1, 0).put(1, 0);  // class 2, extra 0: distance 2
    b.put(8, 0xA5);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, 3), (std::vector<PackedSymbol>{{300, 3}, {300, 25}, {300, 2}}));
    EXPECT_EQ(reader.bit_reader.read_bits(8, in.stream, in.counts), 0xA5);
}

TEST(BlockReader, BlockWithoutMatchesFillsTheDistanceTableWithClassZero) {
    BitPacker b;
    jov_test::put_block(b, literals({'x', 'y', 'x', 'z'}));
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.small_lookup.fill(7);
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, 4), literals({'x', 'y', 'x', 'z'}));
    for (unsigned i = 0; i < reader.small_lookup.size(); ++i) ASSERT_EQ(reader.small_lookup[i], 0) << "entry " << i;
}

TEST(BlockReader, LengthCodeLengthsOf7And16) {
    // Symbol 2 (the 65 zeros before 'A') has a 7-bit code, sent as 1110;
    // symbol 3 (length 1 for 'A' and 'B') a 16-bit one, twelve ones and a 0.
    BlockCodes codes;
    codes.lencode = {0, 0, 7, 16, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    codes.litlen.assign(jov::LITLEN_SYMBOLS, 0);
    codes.litlen['A'] = codes.litlen['B'] = 1;
    BitPacker b;
    jov_test::put_block(b, literals({'A', 'B', 'B', 'A'}), codes);
    b.put(8, 0x3C);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, 4), literals({'A', 'B', 'B', 'A'}));
    EXPECT_EQ(reader.bit_reader.read_bits(8, in.stream, in.counts), 0x3C);
}

TEST(BlockReader, LengthCodeOfThreeLengthsEndsAfterItsSkipField) {
    BitPacker b;
    b.put(16, 1).put(5, 3).put_small_length(1).put_small_length(2).put_small_length(2).put(2, 3);
    b.put(9, 0).put(9, 0x41).put(4, 0).put(4, 0).put(8, 0x5A);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(reader.decode_litlen_symbol(in.stream, in.counts), 0x41);
    EXPECT_EQ(reader.bit_reader.read_bits(8, in.stream, in.counts), 0x5A);
}

TEST(BlockReader, SkipFieldPassesOverZeroLengthsToSymbol3PlusZ) {
    // Length code: symbols 0 and 5 of one bit each, sent as 1, 0, 0, Z = 2, 1.
    // Literal/length lengths: 97 zeros (symbol 0 each) and eight lengths 3.
    BlockCodes codes;
    codes.lencode.assign(jov::LENCODE_SYMBOLS, 0);
    codes.lencode[0] = codes.lencode[5] = 1;
    codes.litlen.assign(jov::LITLEN_SYMBOLS, 0);
    for (int c = 'a'; c <= 'h'; ++c) codes.litlen[c] = 3;
    const auto symbols = literals({'h', 'a', 'd', 'e', 'b', 'g', 'c', 'f'});
    BitPacker b;
    jov_test::put_block(b, symbols, codes);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, symbols.size()), symbols);
}

TEST(BlockReader, ZeroRunsOf20And18) {
    BitPacker b;
    b.put(16, 3);
    // Length code: symbol 3 '0', symbol 1 '10', symbol 2 '11'.
    b.put(5, 4).put_small_length(0).put_small_length(2).put_small_length(2).put(2, 0).put_small_length(1);
    b.put(9, 40);
    b.put(2, 3).put(9, 0);   // symbol 2, E = 0: entries 0..19 are 0
    b.put(1, 0);             // entry 20 has length 1
    b.put(2, 2).put(4, 15);  // symbol 1, E = 15: entries 21..38 are 0
    b.put(1, 0);             // entry 39 has length 1
    b.put(4, 0).put(4, 0);
    b.put(1, 1).put(1, 0).put(1, 1);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, 3), literals({39, 20, 39}));
}

TEST(BlockReader, LiteralLengthGapsOfEveryRunForm) {
    // Gaps of 1 and 2 zeros (symbol 0), 3..18 (symbol 1), 19 (symbols 1 and
    // 0) and 20 up (symbol 2), up to the last symbol 509.
    const std::vector<std::vector<PackedSymbol>> cases = {
        literals({0, 1}),
        literals({2, 5, 9}),
        literals({3, 7, 26, 46}),
        {literal(0), literal(21), match(256, 0)},
        {literal(255), match(3, 0), match(256, 1)},
    };
    for (const auto& symbols : cases) {
        SCOPED_TRACE(testing::PrintToString(symbols));
        BitPacker b;
        jov_test::put_block(b, symbols);
        PackedInput in(b.bytes());
        jov::BlockReader reader;
        reader.start(in.stream, in.counts);
        EXPECT_EQ(decode_symbols(reader, in, symbols.size()), symbols);
    }
}

TEST(BlockReader, SecondHeaderDirectlyFollowsTheFirstBlocksLastDistance) {
    const std::vector<PackedSymbol> first = {literal('a'), literal('b'), literal('a'), match(5, 1)};
    const std::vector<PackedSymbol> second = {literal('z'), match(3, 0), match(40, 700), literal('q')};
    BitPacker b;
    jov_test::put_block(b, first);
    ASSERT_NE(b.bit_count() % 8, 0u) << "the second block should start inside a byte";
    jov_test::put_block(b, second);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    EXPECT_EQ(decode_symbols(reader, in, first.size()), first);
    EXPECT_EQ(decode_symbols(reader, in, second.size()), second);
}

// ---- Refused headers: each a block header that the writer never produces.

BitPacker& only_literal_header(BitPacker& b, unsigned count) {
    return b.put(16, count).put(5, 0).put(5, 0).put(9, 0).put(9, 'A');
}

struct RefusedHeader {
    std::string name;
    std::function<void(BitPacker&)> build;
};

const std::vector<RefusedHeader>& refused_headers() {
    static const std::vector<RefusedHeader> cases = {
        {"BlockOfNoSymbols", [](BitPacker& b) { only_literal_header(b, 0).put(4, 0).put(4, 0); }},
        {"LengthCodeSymbol19", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 19); }},
        {"LengthCodeSymbol31", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 31); }},
        {"LiteralLengthSymbol510", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 0).put(9, 0).put(9, 510); }},
        {"LiteralLengthSymbol511", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 0).put(9, 0).put(9, 511); }},
        {"DistanceClass14", [](BitPacker& b) { only_literal_header(b, 1).put(4, 0).put(4, 14); }},
        {"DistanceClass15", [](BitPacker& b) { only_literal_header(b, 1).put(4, 0).put(4, 15); }},
        {"LengthCodeCount20", [](BitPacker& b) { b.put(16, 1).put(5, 20).put(16, 0).put(16, 0).put(16, 0); }},
        {"DistanceCount15",
         [](BitPacker& b) { only_literal_header(b, 1).put(4, 15).put(16, 0).put(16, 0).put(16, 0); }},
        // Length code: only symbol 3 (length 1), so each entry costs no bit.
        {"LiteralLengthCount511", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 3).put(9, 511); }},
        // Length code: only symbol 2; 509 zeros, then 20 more.
        {"ZeroRunOf20From509",
         [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 2).put(9, 510).put(9, 489).put(9, 0); }},
        {"ZeroRunOf531", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 2).put(9, 510).put(9, 511); }},
        // Length code: symbol 1 '0', symbol 2 '1'; 480 + 20 zeros, then 18 more.
        {"ZeroRunOf18From500",
         [](BitPacker& b) {
             b.put(16, 1).put(5, 3).put_small_length(0).put_small_length(1).put_small_length(1).put(2, 3);
             b.put(9, 510).put(1, 1).put(9, 460).put(1, 1).put(9, 0).put(1, 0).put(4, 15);
         }},
        {"LengthCodeLength17", [](BitPacker& b) { b.put(16, 1).put(5, 2).put_small_length(17).put_small_length(1); }},
        {"LengthCodeLength20", [](BitPacker& b) { b.put(16, 1).put(5, 2).put(16, 0xFFFF).put(3, 1); }},
        {"DistanceLength17",
         [](BitPacker& b) { only_literal_header(b, 1).put(4, 2).put_small_length(1).put_small_length(17); }},
        // Weighted sum 131072: a multiple of 65536 that over-fills the code.
        {"LengthCodeOfFourOneBitCodes",
         [](BitPacker& b) {
             b.put(16, 1).put(5, 4);
             b.put_small_length(1).put_small_length(1).put_small_length(1).put(2, 0).put_small_length(1);
         }},
        {"IncompleteDistanceCode",
         [](BitPacker& b) {
             only_literal_header(b, 1).put(4, 3).put_small_length(1).put_small_length(2).put_small_length(3);
         }},
        // A count with nothing but zero lengths would leave the last table in force.
        {"LengthCodeLengthsAllZero",
         [](BitPacker& b) { b.put(16, 1).put(5, 2).put_small_length(0).put_small_length(0); }},
        {"LiteralLengthsAllZero", [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 0).put(9, 5); }},
        {"DistanceLengthsAllZero",
         [](BitPacker& b) { only_literal_header(b, 1).put(4, 2).put_small_length(0).put_small_length(0); }},
        {"OverFullLiteralLengthCode",
         [](BitPacker& b) { b.put(16, 1).put(5, 0).put(5, 3).put(9, 4).put(4, 0).put(4, 0); }},
    };
    return cases;
}

TEST(BlockReader, RefusesHeadersTheWriterNeverProduces) {
    for (const RefusedHeader& c : refused_headers()) {
        SCOPED_TRACE(c.name);
        BitPacker b;
        c.build(b);
        b.put(32, 0);
        PackedInput in(b.bytes());
        jov::BlockReader reader;
        reader.start(in.stream, in.counts);
        jov_test::expect_bad_table([&] { decode_symbols(reader, in, 1); });
    }
}

TEST(BlockReader, StaleTableWhoseTreeLoopsIsRefusedNotFollowed) {
    // Block 1 leaves a literal/length table whose entry 4095 roots a tree
    // (codes of 13 to 16 bits), whose nodes are then overwritten with nodes
    // that lead to themselves. Block 2 sends lengths that are all 0, which
    // would leave that table in place: it is refused before any walk.
    BlockCodes codes;
    codes.litlen.assign(jov::LITLEN_SYMBOLS, 0);
    for (int s = 0; s <= 16; ++s) codes.litlen[s] = static_cast<std::uint8_t>(s < 16 ? s + 1 : 16);
    std::vector<PackedSymbol> first;
    for (int s = 0; s <= 16; ++s) first.push_back(literal(static_cast<std::uint8_t>(s)));
    BitPacker b;
    jov_test::put_block(b, first, codes);
    b.put(16, 1).put(5, 0).put(5, 0).put(9, 5).put(4, 0).put(4, 0).put(16, 0xFFFF);
    PackedInput in(b.bytes());
    jov::BlockReader reader;
    reader.start(in.stream, in.counts);
    ASSERT_EQ(decode_symbols(reader, in, first.size()), first);
    for (std::uint16_t v = jov::LITLEN_SYMBOLS; v < jov::LITLEN_NODES; ++v)
        reader.trees.child_zero[v] = reader.trees.child_one[v] = v;
    jov_test::expect_bad_table([&] { reader.decode_litlen_symbol(in.stream, in.counts); });
}

}  // namespace
