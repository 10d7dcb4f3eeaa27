// Code construction: lengths, canonical codes, the returned node, the length
// limit repair and its "17" reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "huffman/code_builder.h"
#include "huffman/huffman.h"

namespace {

using jov::build_huffman_code;

struct CodeCase {
    std::string name;
    std::uint16_t n;
    std::vector<std::uint16_t> freqs;  // of symbols 0.., the rest 0
    std::uint16_t result;
    std::vector<std::uint8_t> lengths;  // of symbols 0.., the rest 0
    std::vector<std::string> codes;     // of symbols 0..; "" for none or not listed
    std::string errors;                 // what the error stream shows
};

std::vector<std::uint16_t> fibonacci(std::size_t count) {
    std::vector<std::uint16_t> f{1, 1};
    while (f.size() < count) f.push_back(static_cast<std::uint16_t>(f[f.size() - 1] + f[f.size() - 2]));
    return f;
}

std::string bits_of(std::uint16_t code, int length) {
    std::string s;
    for (int b = length - 1; b >= 0; --b) s += ((code >> b) & 1) ? '1' : '0';
    return s;
}

std::vector<std::uint16_t> only_symbol(std::uint16_t symbol, std::uint16_t freq) {
    std::vector<std::uint16_t> f(symbol + 1u, 0);
    f[symbol] = freq;
    return f;
}

std::vector<CodeCase> code_cases() {
    return {
        {"four_symbols", 19, {5, 1, 1, 2}, 21, {1, 3, 3, 2}, {"0", "110", "111", "10"}, ""},
        // Equal frequencies: the first two symbols leave the heap first and
        // take the long codes.
        {"three_equal", 14, {1, 1, 1}, 15, {2, 1, 2}, {"10", "0", "11"}, ""},
        // Equal children during a sift: the left one moves up. Taking the
        // right one would give lengths 2, 2, 2, 2.
        {"tie_between_children", 14, {1, 1, 1, 2}, 16, {3, 3, 2, 1}, {"110", "111", "10", "0"}, ""},
        // The rarer symbol leaves the heap first, yet codes go by symbol order.
        {"two_symbols",
         14,
         {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 2},
         14,
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1},
         {"", "", "", "0", "", "", "", "", "", "", "1"},
         ""},
        {"one_symbol", 14, only_symbol(7, 4), 7, {}, {}, ""},
        {"one_symbol_last_of_alphabet", 510, only_symbol(509, 3), 509, {}, {}, ""},
        {"no_symbol", 19, {}, 0, {}, {}, ""},
        // Depth 17: one repair step.
        {"fibonacci_18",
         19,
         fibonacci(18),
         35,
         {16, 16, 16, 16, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {},
         "17"},
        // Depth 21: six leaves beyond the limit, five repair steps.
        {"fibonacci_22",
         510,
         fibonacci(22),
         530,
         {16, 16, 16, 16, 16, 16, 16, 16, 14, 14, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         {},
         "1717171717"},
    };
}

// Checks that the codes of the symbols with a length are the canonical code
// of those lengths: shortest first, consecutive within a length in symbol
// order, and complete.
void expect_canonical(const std::vector<std::uint8_t>& lengths, const std::vector<std::uint16_t>& codes) {
    std::vector<int> order;
    for (int s = 0; s < static_cast<int>(lengths.size()); ++s) {
        if (lengths[s] != 0) order.push_back(s);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    std::uint32_t expected = 0;
    std::uint32_t kraft = 0;
    int previous_length = 0;
    for (int s : order) {
        ASSERT_LE(lengths[s], 16) << "symbol " << s;
        expected <<= (lengths[s] - previous_length);
        previous_length = lengths[s];
        EXPECT_EQ(codes[s], expected) << "symbol " << s;
        ++expected;
        kraft += 1u << (16 - lengths[s]);
    }
    EXPECT_EQ(kraft, 65536u);
}

class CodeConstruction : public testing::TestWithParam<CodeCase> {};

TEST_P(CodeConstruction, GivesLengthsCodesAndRoot) {
    jov::CodeTrees trees{};
    const CodeCase& c = GetParam();
    std::vector<std::uint16_t> freqs(2u * c.n - 1, 0);
    std::copy(c.freqs.begin(), c.freqs.end(), freqs.begin());
    // Stale lengths and codes must be overwritten.
    std::vector<std::uint8_t> lengths(c.n, 0xEE);
    std::vector<std::uint16_t> codes(c.n, 0xEEEE);

    // Without a report the repair steps go nowhere: the library shows nothing.
    testing::internal::CaptureStderr();
    const std::uint16_t result = build_huffman_code(c.n, freqs.data(), lengths.data(), codes.data(), trees);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(result, c.result);
    std::vector<std::uint8_t> expected_lengths(c.n, 0);
    std::copy(c.lengths.begin(), c.lengths.end(), expected_lengths.begin());
    EXPECT_EQ(lengths, expected_lengths);

    const auto sum = std::accumulate(c.freqs.begin(), c.freqs.end(), 0u);
    EXPECT_EQ(freqs[result], sum) << "the result's entry holds the block's symbol count";
    if (result < c.n) {
        EXPECT_EQ(codes[result], 0);
        return;
    }
    for (std::size_t s = 0; s < c.codes.size(); ++s) {
        if (!c.codes[s].empty()) {
            EXPECT_EQ(bits_of(codes[s], lengths[s]), c.codes[s]) << "symbol " << s;
        }
    }
    expect_canonical(lengths, codes);
}

// Given a report, the repair steps go to it, in place of the error stream.
TEST_P(CodeConstruction, ReportsRepairStepsToTheCaller) {
    const CodeCase& c = GetParam();
    std::vector<std::uint16_t> freqs(c.freqs.begin(), c.freqs.end());
    freqs.resize(2u * c.n - 1, 0);
    std::vector<std::uint8_t> lengths(c.n);
    std::vector<std::uint16_t> codes(c.n);
    jov::CodeTrees trees{};
    std::string reported;
    testing::internal::CaptureStderr();
    const auto report = [&reported] { reported += "17"; };
    const auto root = build_huffman_code(c.n, freqs.data(), lengths.data(), codes.data(), trees, report);
    EXPECT_EQ(root, c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reported, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeConstruction, testing::ValuesIn(code_cases()),
                         [](const testing::TestParamInfo<CodeCase>& param_info) { return param_info.param.name; });

// A full literal/length alphabet of random frequencies, built twice over the
// same arrays: the second build must not depend on what the first left in
// the heap, the tree links or the counters.
TEST(CodeConstructionRepeated, SameFrequenciesGiveSameCode) {
    jov::CodeTrees trees{};
    std::vector<std::uint16_t> base(2u * jov::LITLEN_SYMBOLS - 1, 0);
    std::uint32_t x = 12345;
    for (std::uint16_t s = 0; s < jov::LITLEN_SYMBOLS; ++s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        base[s] = (x % 3 == 0) ? 0 : static_cast<std::uint16_t>(1 + (x >> 8) % ((x >> 20) % 2 ? 4 : 60));
    }
    std::vector<std::uint8_t> first_lengths(jov::LITLEN_SYMBOLS), lengths(jov::LITLEN_SYMBOLS);
    std::vector<std::uint16_t> first_codes(jov::LITLEN_SYMBOLS), codes(jov::LITLEN_SYMBOLS);

    auto freqs = base;
    const auto first =
        build_huffman_code(jov::LITLEN_SYMBOLS, freqs.data(), first_lengths.data(), first_codes.data(), trees);
    expect_canonical(first_lengths, first_codes);

    // Something different in between: a deep tree over another alphabet.
    std::vector<std::uint16_t> other(37, 0);
    const auto fib = fibonacci(18);
    std::copy(fib.begin(), fib.end(), other.begin());
    std::vector<std::uint8_t> other_lengths(19);
    std::vector<std::uint16_t> other_codes(19);
    testing::internal::CaptureStderr();
    build_huffman_code(19, other.data(), other_lengths.data(), other_codes.data(), trees);
    testing::internal::GetCapturedStderr();

    freqs = base;
    EXPECT_EQ(build_huffman_code(jov::LITLEN_SYMBOLS, freqs.data(), lengths.data(), codes.data(), trees), first);
    EXPECT_EQ(lengths, first_lengths);
    for (std::uint16_t s = 0; s < jov::LITLEN_SYMBOLS; ++s) {
        if (lengths[s] != 0) {
            EXPECT_EQ(codes[s], first_codes[s]) << "symbol " << s;
        }
    }
}

}  // namespace
