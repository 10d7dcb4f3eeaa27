// build_decode_table: every 16-bit window decodes to the symbol whose
// canonical code starts it, with one table access for codes up to k bits and
// one tree step per further bit; nodes are numbered from the alphabet size
// up; only complete codes are accepted, and a refused or empty code leaves
// the table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "huffman/decode_table.h"
#include "huffman/huffman.h"
#include "packed_input.h"

namespace {

using jov_test::canonical_codes;
using jov_test::expect_bad_table;

constexpr std::uint16_t TABLE_SENTINEL = 600;  // a node-like value inside the child arrays
constexpr std::uint16_t CHILD_SENTINEL = 0x5A5A;

struct Lookup {
    std::uint16_t symbol;
    int steps;
};

// The reader's lookup: table entry, then the tree with the window bits from
// 2^(15 - k) down. A walk that outlasts the window gives symbol 0xFFFF.
Lookup look_up(const jov::CodeTrees& trees, const std::vector<std::uint16_t>& table, std::uint16_t n, int k,
               std::uint16_t window) {
    std::uint16_t entry = table[window >> (16 - k)];
    int steps = 0;
    for (unsigned mask = 1u << (15 - k); entry >= n; mask >>= 1, ++steps) {
        if (mask == 0) return {0xFFFF, steps};
        entry = (window & mask) ? trees.child_one[entry] : trees.child_zero[entry];
    }
    return {entry, steps};
}

std::vector<std::uint16_t> build(jov::CodeTrees& trees, std::uint16_t n, const std::vector<std::uint8_t>& lengths,
                                 int k) {
    std::vector<std::uint16_t> table(1u << k, TABLE_SENTINEL);
    jov::build_decode_table(n, lengths.data(), k, table.data(), trees);
    return table;
}

// lengths[symbols[i]] = values[i], the rest 0.
std::vector<std::uint8_t> lengths_of(std::size_t n, const std::vector<unsigned>& symbols,
                                     const std::vector<unsigned>& values) {
    EXPECT_EQ(symbols.size(), values.size());
    std::vector<std::uint8_t> lengths(n, 0);
    for (std::size_t i = 0; i < std::min(symbols.size(), values.size()); ++i)
        lengths.at(symbols[i]) = static_cast<std::uint8_t>(values[i]);
    return lengths;
}

std::vector<unsigned> iota_to(unsigned count, unsigned first = 0, unsigned stride = 1, unsigned modulo = 0xFFFF) {
    std::vector<unsigned> v;
    for (unsigned i = 0; i < count; ++i) v.push_back((first + i * stride) % modulo);
    return v;
}

std::vector<unsigned> repeated(const std::vector<std::pair<unsigned, unsigned>>& value_counts) {
    std::vector<unsigned> v;
    for (auto [value, count] : value_counts) v.insert(v.end(), count, value);
    return v;
}

struct CompleteCase {
    std::string name;
    std::uint16_t n;
    int k;
    std::vector<std::uint8_t> lengths;
};

// Lengths 1, 2, ..., last - 1, last, last: a complete code over last + 1
// symbols, spread over the alphabet with a stride.
std::vector<std::uint8_t> unary_lengths(std::uint16_t n, unsigned last, unsigned stride) {
    std::vector<unsigned> values = iota_to(last, 1);
    values.push_back(last);
    return lengths_of(n, iota_to(last + 1, 0, stride, n), values);
}

std::vector<CompleteCase> complete_cases() {
    return {
        {"TwoLengthOneCodes", 19, 8, lengths_of(19, {4, 11}, {1, 1})},
        {"Lengths1233", 19, 8, lengths_of(19, {0, 1, 2, 3}, {1, 2, 3, 3})},
        {"UnaryLitlenTo16Bits", 510, 12, unary_lengths(510, 16, 29)},
        {"UnaryDistanceTo13Bits", 14, 8, unary_lengths(14, 13, 1)},
        {"UnaryLencodeTo16Bits", 19, 8, unary_lengths(19, 16, 1)},
        // 4032 entries of short codes (one each of lengths 1..6), then 64
        // prefixes of two 13-bit codes each.
        {"ShortCodesLeaveEndFree", 510, 12,
         lengths_of(510, iota_to(134, 0, 3, 510),
                    repeated({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {13, 128}}))},
        {"MixedLitlen", 510, 12,
         lengths_of(510, iota_to(290, 5, 7, 510), repeated({{8, 255}, {13, 31}, {14, 1}, {15, 1}, {16, 2}}))},
        {"AllLength9And8", 510, 12, lengths_of(510, iota_to(510), repeated({{8, 2}, {9, 508}}))},
    };
}

void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }

class CompleteCode : public testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteCode, EveryWindowDecodesToItsCodesSymbol) {
    jov::CodeTrees trees{};
    const CompleteCase& c = GetParam();
    const auto codes = canonical_codes(c.lengths);
    const auto table = build(trees, c.n, c.lengths, c.k);

    std::vector<std::uint16_t> expected(65536, 0xFFFF);
    std::vector<int> expected_steps(65536, 0);
    for (std::size_t s = 0; s < c.lengths.size(); ++s) {
        const int length = c.lengths[s];
        if (length == 0) continue;
        const unsigned start = static_cast<unsigned>(codes[s]) << (16 - length);
        for (unsigned w = start; w < start + (1u << (16 - length)); ++w) {
            expected[w] = static_cast<std::uint16_t>(s);
            expected_steps[w] = std::max(0, length - c.k);
        }
    }
    std::set<std::uint16_t> nodes;
    for (unsigned w = 0; w < 65536; ++w) {
        const Lookup got = look_up(trees, table, c.n, c.k, static_cast<std::uint16_t>(w));
        ASSERT_EQ(got.symbol, expected[w]) << "window " << w;
        ASSERT_EQ(got.steps, expected_steps[w]) << "window " << w;
        if (table[w >> (16 - c.k)] >= c.n) nodes.insert(table[w >> (16 - c.k)]);
    }
    // Nodes are numbered from n up without gaps: collect the inner ones too.
    for (std::vector<std::uint16_t> work(nodes.begin(), nodes.end()); !work.empty();) {
        const std::uint16_t v = work.back();
        work.pop_back();
        for (std::uint16_t child : {trees.child_zero[v], trees.child_one[v]}) {
            if (child >= c.n && nodes.insert(child).second) work.push_back(child);
        }
    }
    if (!nodes.empty()) {
        EXPECT_EQ(*nodes.begin(), c.n);
        EXPECT_EQ(*nodes.rbegin(), c.n + nodes.size() - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, CompleteCode, testing::ValuesIn(complete_cases()),
                         [](const testing::TestParamInfo<CompleteCase>& param) { return param.param.name; });

TEST(DecodeTable, TwoLengthOneCodesFillHalvesAndMakeNoNode) {
    jov::CodeTrees trees{};
    trees.child_zero.fill(CHILD_SENTINEL);
    trees.child_one.fill(CHILD_SENTINEL);
    const auto table = build(trees, 19, lengths_of(19, {4, 11}, {1, 1}), 8);
    for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(table[i], i < 128 ? 4 : 11) << "entry " << i;
    EXPECT_TRUE(std::all_of(trees.child_zero.begin(), trees.child_zero.end(),
                            [](auto v) { return v == CHILD_SENTINEL; }));
    EXPECT_TRUE(std::all_of(trees.child_one.begin(), trees.child_one.end(),
                            [](auto v) { return v == CHILD_SENTINEL; }));
}

TEST(DecodeTable, SixteenBitCodeWalksFourNodesFrom510) {
    jov::CodeTrees trees{};
    // Symbols 0..16 with lengths 1..15, 16, 16: the codes of 13 bits and more
    // all start with twelve one bits, so entry 4095 roots a chain of nodes.
    const auto table = build(trees, 510, unary_lengths(510, 16, 1), 12);
    EXPECT_EQ(table[4094], 11);  // the 12-bit code 1111 1111 1110
    ASSERT_EQ(table[4095], 510);
    EXPECT_EQ(trees.child_zero[510], 12);  // 13 bits: ...1 0
    ASSERT_EQ(trees.child_one[510], 511);
    EXPECT_EQ(trees.child_zero[511], 13);
    ASSERT_EQ(trees.child_one[511], 512);
    EXPECT_EQ(trees.child_zero[512], 14);
    ASSERT_EQ(trees.child_one[512], 513);
    EXPECT_EQ(trees.child_zero[513], 15);  // 0xFFFE
    EXPECT_EQ(trees.child_one[513], 16);   // 0xFFFF
    // The four steps test window bits 0x08, 0x04, 0x02 and 0x01.
    EXPECT_EQ(look_up(trees, table, 510, 12, 0xFFFE).symbol, 15);
    EXPECT_EQ(look_up(trees, table, 510, 12, 0xFFFD).symbol, 14);
    EXPECT_EQ(look_up(trees, table, 510, 12, 0xFFFB).symbol, 13);
    EXPECT_EQ(look_up(trees, table, 510, 12, 0xFFF7).symbol, 12);
}

TEST(DecodeTable, EntriesAfterShortCodesAreClearedThenRootNodes) {
    jov::CodeTrees trees{};
    // Short codes cover entries 0..4031; the sentinel in 4032..4095 must not
    // be taken for existing nodes.
    const auto table =
        build(trees, 510,
              lengths_of(510, iota_to(134), repeated({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {13, 128}})), 12);
    for (unsigned i = 4032; i < 4096; ++i) {
        ASSERT_EQ(table[i], 510 + (i - 4032)) << "entry " << i;
        EXPECT_EQ(trees.child_zero[table[i]], 6 + 2 * (i - 4032)) << "entry " << i;
        EXPECT_EQ(trees.child_one[table[i]], 7 + 2 * (i - 4032)) << "entry " << i;
    }
}

TEST(DecodeTable, AllZeroLengthsLeaveTheTableAsItWas) {
    jov::CodeTrees trees{};
    trees.child_zero.fill(CHILD_SENTINEL);
    const auto table = build(trees, 510, std::vector<std::uint8_t>(510, 0), 12);
    EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](auto v) { return v == TABLE_SENTINEL; }));
    EXPECT_TRUE(std::all_of(trees.child_zero.begin(), trees.child_zero.end(),
                            [](auto v) { return v == CHILD_SENTINEL; }));
}

struct RefusedCase {
    std::string name;
    std::uint16_t n;
    int k;
    std::vector<std::uint8_t> lengths;
};

// Symbols 0..11 with lengths 1..12 fill entries 0..4094; sixteen 16-bit
// codes below entry 4095 need 15 nodes.
std::vector<std::uint8_t> deep_tail_lengths(std::uint16_t n) {
    return lengths_of(n, iota_to(28),
                      repeated({{1, 1},
                                {2, 1},
                                {3, 1},
                                {4, 1},
                                {5, 1},
                                {6, 1},
                                {7, 1},
                                {8, 1},
                                {9, 1},
                                {10, 1},
                                {11, 1},
                                {12, 1},
                                {16, 16}}));
}

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedCode : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCode, EndsWithBadTableAndLeavesTheTable) {
    jov::CodeTrees trees{};
    const RefusedCase& c = GetParam();
    std::vector<std::uint16_t> table(1u << c.k, TABLE_SENTINEL);
    expect_bad_table([&] { jov::build_decode_table(c.n, c.lengths.data(), c.k, table.data(), trees); });
    if (c.n <= jov::LITLEN_SYMBOLS) {
        // Refused before anything is written.
        EXPECT_TRUE(std::all_of(table.begin(), table.end(), [](auto v) { return v == TABLE_SENTINEL; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RefusedCode,
    testing::Values(RefusedCase{"Incomplete123", 19, 8, lengths_of(19, {0, 1, 2}, {1, 2, 3})},
                    RefusedCase{"OverFull112", 19, 8, lengths_of(19, {0, 1, 2}, {1, 1, 2})},
                    RefusedCase{"OneCodeOfLengthOne", 14, 8, lengths_of(14, {3}, {1})},
                    // Weighted sums of 131072 and 196608 wrap to 0 modulo 65536.
                    RefusedCase{"OverFullByTwice", 14, 8, lengths_of(14, {0, 1, 2, 3}, {1, 1, 1, 1})},
                    RefusedCase{"OverFullThreeTimes", 510, 12, lengths_of(510, iota_to(6), repeated({{1, 6}}))},
                    RefusedCase{"OverFullLitlen", 510, 12,
                                lengths_of(510, iota_to(258, 1), repeated({{1, 2}, {8, 256}}))},
                    RefusedCase{"LengthAbove16", 19, 8, lengths_of(19, {0, 1, 2, 3}, {1, 2, 2, 17})},
                    RefusedCase{"Length255", 510, 12, lengths_of(510, {0, 509}, {1, 255})},
                    // The builder trusts n: with nodes numbered from 1010 only
                    // nine fit below LITLEN_NODES.
                    RefusedCase{"MoreNodesThanTheArraysHold", 1010, 12, deep_tail_lengths(1010)}),
    [](const testing::TestParamInfo<RefusedCase>& param) { return param.param.name; });

TEST(DecodeTable, FifteenNodesFitFromNode1000) {
    jov::CodeTrees trees{};
    const auto table = build(trees, 1000, deep_tail_lengths(1000), 12);
    EXPECT_EQ(table[4095], 1000);
    EXPECT_EQ(look_up(trees, table, 1000, 12, 0xFFFF).symbol, 27);
    EXPECT_EQ(look_up(trees, table, 1000, 12, 0xFFF0).symbol, 12);
}

}  // namespace
