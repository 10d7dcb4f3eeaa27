// The Huffman block coder of "-lh5-" packed data: the format's constants,
// length-limited canonical code construction, the block writer and the
// block reader with its lookup tables.
#pragma once

#include <array>
#include <cstdint>

#include "jov/common.h"
#include "jov/support.h"

namespace jov {

inline constexpr int BLOCK_COUNT_BITS = 16;
inline constexpr int LENCODE_COUNT_BITS = 5;
inline constexpr int LITLEN_COUNT_BITS = 9;
inline constexpr int DIST_COUNT_BITS = 4;
inline constexpr int SMALL_LOOKUP_BITS = 8;
inline constexpr int LITLEN_LOOKUP_BITS = 12;
inline constexpr std::uint16_t SYMBOL_BUFFER_START_SIZE = 16384;
inline constexpr std::uint16_t SYMBOL_BUFFER_MIN_SIZE = 4096;
inline constexpr std::uint16_t BLOCK_FLUSH_MARGIN = 24;

// Tables shared by the writer and the reader. child_zero/child_one hold the
// tree links while a block is written and the overflow trees of the decode
// tables while a block is read; a run does one or the other per member.
extern std::array<std::uint16_t, LITLEN_NODES> child_zero;
extern std::array<std::uint16_t, LITLEN_NODES> child_one;
extern std::array<std::uint8_t, LITLEN_SYMBOLS> litlen_lengths;
extern std::array<std::uint8_t, LENCODE_SYMBOLS> small_lengths;
extern std::array<std::uint16_t, LENCODE_SYMBOLS> small_codes;
extern std::array<std::uint16_t, 1u << SMALL_LOOKUP_BITS> small_lookup;

// Code construction. freqs has 2n - 1 entries (n symbols, then room for the
// internal nodes). Returns the root (n or more) when two or more symbols
// occur, else the only symbol that occurs, or 0.
std::uint16_t build_huffman_code(std::uint16_t n, std::uint16_t* freqs, std::uint8_t* lengths,
                                 std::uint16_t* codes);

// Block writer. A literal is its byte with distance 0; a match of length
// 3..256 is length + 253 with its distance value (offset - 1).
void block_writer_start();
void emit_symbol(std::uint16_t symbol, std::uint16_t distance);
void block_writer_finish();

// Size of the symbol buffer obtained by the first block_writer_start.
extern std::uint16_t symbol_buffer_size;

// Frees the symbol buffer, so that the next block_writer_start allocates it
// again as if no allocation above max_size could succeed. A run keeps its
// buffer; tests use this for a fresh writer and for the fall-back sizes.
void reset_symbol_buffer(std::uint16_t max_size);

// Decode tables: fills lookup_table (2^lookup_bits entries) and the overflow
// trees from n code lengths; "Bad table" unless they form a complete code.
void build_decode_table(std::uint16_t symbol_count, const std::uint8_t* lengths, int lookup_bits,
                        std::uint16_t* lookup_table);

// Block reader.
void block_reader_start();
std::uint16_t decode_litlen_symbol();
std::uint16_t decode_distance();

// The block reader's per-symbol path on a BitCursor, inline for loops that
// decode many symbols; the same decoding as the calls above.
//
// block_symbols_left: literal/length symbols still to decode in the current
// block; 0 means a block header comes next.
extern std::uint16_t block_symbols_left;
// litlen_lookup, and small_lookup once it holds the distance code, hold
// what build_decode_table fills in shifted up by LOOKUP_SYMBOL_SHIFT, with
// the code length of each symbol entry in the bits below (0 for a block's
// single symbol, and for a node of the overflow tree, which is the
// alphabet size or more). A short code is thus decoded and consumed
// without a second load, the length being the shift count as it stands.
extern std::array<std::uint16_t, 1u << LITLEN_LOOKUP_BITS> litlen_lookup;
inline constexpr int LOOKUP_SYMBOL_SHIFT = 6;
inline constexpr unsigned LOOKUP_LENGTH_MASK = (1u << LOOKUP_SYMBOL_SHIFT) - 1;

// Reads the next block header, setting block_symbols_left. The cursor goes
// in and comes back by value, so that a caller's cursor never has its
// address taken and can stay in registers while bytes are stored.
BitCursor read_block_header(BitCursor bits);

// Follows the overflow tree from node `entry` with the window bits from
// `mask` down; "Bad table" for a tree that leads on past the last bit.
std::uint16_t walk_overflow_tree(std::uint16_t entry, std::uint16_t n, unsigned mask, unsigned window);

// Decodes one symbol at the front of the window and consumes its code. The
// whole code lies in the window, so nothing is consumed before it is known.
template <int K>
inline std::uint16_t decode_symbol(BitCursor& bits, const std::uint16_t* table, std::uint16_t n,
                                   const std::uint8_t* lengths) {
    const unsigned window = bits.window();
    std::uint16_t entry = table[window >> (CODE_LENGTH_LIMIT - K)];
    if (entry >= n) entry = walk_overflow_tree(entry, n, 1u << (CODE_LENGTH_LIMIT - 1 - K), window);
    bits.advance(lengths[entry]);
    return entry;
}

// symbols_left is block_symbols_left, or a copy of it that the caller keeps
// in a local for a loop and puts back.
// decode_symbol on a table whose entries carry their code lengths.
template <int K>
inline std::uint16_t decode_short_symbol(BitCursor& bits, const std::uint16_t* table, std::uint16_t n,
                                         const std::uint8_t* lengths) {
    const unsigned entry = table[bits.peek(K)];
    auto symbol = static_cast<std::uint16_t>(entry >> LOOKUP_SYMBOL_SHIFT);
    if (symbol < n) {
        bits.advance(static_cast<int>(entry & LOOKUP_LENGTH_MASK));
        return symbol;
    }
    symbol = walk_overflow_tree(symbol, n, 1u << (CODE_LENGTH_LIMIT - 1 - K), bits.window());
    bits.advance(lengths[symbol]);
    return symbol;
}

inline std::uint16_t decode_litlen_symbol(BitCursor& bits, std::uint16_t& symbols_left) {
    if (symbols_left == 0) {
        bits = read_block_header(bits);
        symbols_left = block_symbols_left;
    }
    --symbols_left;
    return decode_short_symbol<LITLEN_LOOKUP_BITS>(bits, litlen_lookup.data(), LITLEN_SYMBOLS, litlen_lengths.data());
}

inline std::uint16_t decode_litlen_symbol(BitCursor& bits) { return decode_litlen_symbol(bits, block_symbols_left); }

// A distance value: its class through the distance code, then for class 2
// and up the bits below its leading one.
inline std::uint16_t decode_distance(BitCursor& bits) {
    const std::uint16_t c =
        decode_short_symbol<SMALL_LOOKUP_BITS>(bits, small_lookup.data(), DIST_SYMBOLS, small_lengths.data());
    if (c == 0) return 0;
    return static_cast<std::uint16_t>((1u << (c - 1)) + bits.read(c - 1));
}

}  // namespace jov
