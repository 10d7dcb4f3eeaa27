// Packed streams for the tests of the reading side: a bit packer, an encoder
// of the block format of its own (so that the reader is tested without the
// library's block writer), and a text stream of its own on a temporary file
// that holds the packed bytes as archive text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "format/format.h"
#include "lz/lz.h"
#include "text/text_stream.h"

namespace jov_test {

// Bit fields, most significant bit first, filling each byte from its top bit.
class BitPacker {
public:
    // Appends the width (0..32) low bits of value.
    BitPacker& put(int width, std::uint32_t value);
    // One length in the small-length coding: 0..6 as three bits, 7 and up as
    // (length - 4) one bits and a zero bit.
    BitPacker& put_small_length(unsigned length);
    // The bytes so far, a last partial byte padded with zero bits (as the
    // writer's closing bits do).
    std::vector<std::uint8_t> bytes() const;
    std::size_t bit_count() const { return bits_.size(); }

private:
    std::vector<bool> bits_;
};

// stream reads the bytes as archive text from a temporary file, with
// counts.packed_size set to the budget (all the bytes unless given). The
// file is closed when the object goes.
class PackedInput {
public:
    explicit PackedInput(const std::vector<std::uint8_t>& bytes);
    PackedInput(const std::vector<std::uint8_t>& bytes, std::uint32_t budget);
    ~PackedInput();
    PackedInput(const PackedInput&) = delete;
    PackedInput& operator=(const PackedInput&) = delete;

    jov::TextStream stream{nullptr, 0, 0};
    jov::MemberCounts counts;
};

// Decodes the first `size` bytes of the member on in's stream, asking for
// 8192 bytes a call (the rest in the last) as the extraction does, into
// window (WINDOW_SIZE bytes: what the members before left there), or into
// a window of zeros.
std::string decode_member(jov::Decompressor& decompressor, PackedInput& in, std::uint32_t size,
                          std::vector<std::uint8_t>& window);
std::string decode_member(jov::Decompressor& decompressor, PackedInput& in, std::uint32_t size);

// A literal/length symbol with its distance value (matches only).
struct PackedSymbol {
    std::uint16_t symbol;
    std::uint16_t distance;
    bool operator==(const PackedSymbol&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const PackedSymbol& s) {
    return os << "{" << s.symbol << ", " << s.distance << "}";
}
PackedSymbol literal(std::uint8_t byte);
PackedSymbol match(int length, std::uint16_t distance);

// Code lengths for one block; an empty vector lets the encoder choose: a
// single-symbol code when one symbol is used, else a complete code of nearly
// equal lengths over the symbols used. Given lengths are sent as they are
// (they must give every symbol used a code); zero runs of the literal/length
// lengths then use only the length-code symbols 0, 1, 2 that have codes.
struct BlockCodes {
    std::vector<std::uint8_t> lencode{};  // LENCODE_SYMBOLS lengths
    std::vector<std::uint8_t> litlen{};   // LITLEN_SYMBOLS lengths
    std::vector<std::uint8_t> dist{};     // DIST_SYMBOLS lengths
};

// Appends one block holding the symbols (1 to 65535 of them).
void put_block(BitPacker& out, const std::vector<PackedSymbol>& symbols, const BlockCodes& codes = {});

// A whole packed stream: the blocks, and zero bits up to the next byte
// boundary, as the writer's closing bits leave it.
std::vector<std::uint8_t> pack_blocks(const std::vector<std::vector<PackedSymbol>>& blocks);

// The plain bytes that the symbols stand for, each match copying from
// distance + 1 bytes behind.
std::string expand_symbols(const std::vector<PackedSymbol>& symbols);

// Canonical codes for the lengths (0 for unused symbols).
std::vector<std::uint16_t> canonical_codes(const std::vector<std::uint8_t>& lengths);

// Expects run to end the run with "Bad table" on the error stream.
void expect_bad_table(const std::function<void()>& run);

}  // namespace jov_test
