// The Huffman block coder of "-lh5-" packed data: the format's constants,
// the block writer and the block reader with its lookup tables. Code
// construction and the decode tables are declared beside their code in
// huffman/.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "format/format.h"
#include "stream/stream.h"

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

// The links of the trees of a code: while a block is written, the
// Huffman tree of the code being built; while a block is read, the overflow
// trees of the decode tables. Node numbers start at the alphabet size.
struct CodeTrees {
    std::array<std::uint16_t, LITLEN_NODES> child_zero;
    std::array<std::uint16_t, LITLEN_NODES> child_one;
};

// Block writer. A literal is its byte with distance 0; a match of length
// 3..256 is length + 253 with its distance value (offset - 1). The symbols
// of a member are queued and written as blocks through the bit writer,
// which the writer owns.
class BlockWriter {
public:
    BlockWriter() = default;
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter();

    // Starts a member whose counts and packed bytes go to counts and out;
    // allocates the symbol buffer on the first start. Each step of a code's
    // length-limit repair calls repaired, when it is set.
    void start(MemberCounts& counts, PackedOutput& out, const std::function<void()>& repaired = NO_REPORT);
    void emit_symbol(std::uint16_t symbol, std::uint16_t distance);
    // Writes the last block and the closing bits, and hands every buffered
    // byte to the output (also once incompressible is set).
    void finish();

    // Size of the symbol buffer obtained by the first start; 0 before it.
    std::uint16_t symbol_buffer_size() const { return symbol_buffer_size_; }
    // Frees the symbol buffer, so that the next start allocates it again as
    // if no allocation above max_size could succeed. The sizes tried go
    // down from SYMBOL_BUFFER_START_SIZE by tenths, so a limit of a size
    // that one writer obtained gives another writer the same size.
    void reset_symbol_buffer(std::uint16_t max_size);

    BitWriter bit_writer;

private:
    struct CodeField;
    void allocate_symbol_buffer();
    void clear_symbol_freqs();
    template <typename Sink>
    void walk_litlen_lengths(std::uint16_t count, Sink&& sink);
    void tally_length_code_symbols();
    void put_small_code_lengths(std::uint16_t n, int count_bits, int skip_pos);
    void put_litlen_code_lengths();
    void flush_block();

    static inline const std::function<void()> NO_REPORT{};

    MemberCounts* counts_ = nullptr;
    const std::function<void()>* repaired_ = &NO_REPORT;
    std::uint8_t* symbol_buffer_ = nullptr;
    std::uint16_t symbol_buffer_size_ = 0;
    std::uint16_t symbol_buffer_pos_ = 0;
    std::uint16_t flag_byte_pos_ = 0;
    std::uint16_t flag_bit_ = 0;
    // Largest buffer allocation allowed to succeed; lowered only by tests.
    std::uint16_t symbol_buffer_limit_ = SYMBOL_BUFFER_START_SIZE;

    // Symbol frequencies, then room for the internal nodes of the code builder.
    std::array<std::uint16_t, LITLEN_NODES> litlen_freqs_;
    std::array<std::uint16_t, 2 * DIST_SYMBOLS - 1> dist_freqs_;
    std::array<std::uint16_t, 2 * LENCODE_SYMBOLS - 1> lencode_freqs_;
    std::array<std::uint16_t, LITLEN_SYMBOLS> litlen_codes_;
    std::array<std::uint8_t, LITLEN_SYMBOLS> litlen_lengths_;
    // The length code and then the distance code of the block.
    std::array<std::uint8_t, LENCODE_SYMBOLS> small_lengths_;
    std::array<std::uint16_t, LENCODE_SYMBOLS> small_codes_;
    CodeTrees trees_;
};

// litlen_lookup, and small_lookup once it holds the distance code, hold
// what build_decode_table fills in shifted up by LOOKUP_SYMBOL_SHIFT, with
// the code length of each symbol entry in the bits below (0 for a block's
// single symbol, and for a node of the overflow tree, which is the
// alphabet size or more). A short code is thus decoded and consumed
// without a second load, the length being the shift count as it stands.
inline constexpr int LOOKUP_SYMBOL_SHIFT = 6;
inline constexpr unsigned LOOKUP_LENGTH_MASK = (1u << LOOKUP_SYMBOL_SHIFT) - 1;

// Follows the overflow tree from node `entry` with the window bits from
// `mask` down; "Bad table" for a tree that leads on past the last bit.
std::uint16_t walk_overflow_tree(const CodeTrees& trees, std::uint16_t entry, std::uint16_t n, unsigned mask,
                                 unsigned window);

// Decodes one symbol at the front of the window and consumes its code. The
// whole code lies in the window, so nothing is consumed before it is known.
template <int K>
inline std::uint16_t decode_symbol(BitCursor& bits, const CodeTrees& trees, const std::uint16_t* table,
                                   std::uint16_t n, const std::uint8_t* lengths) {
    const unsigned window = bits.window();
    std::uint16_t entry = table[window >> (CODE_LENGTH_LIMIT - K)];
    if (entry >= n) entry = walk_overflow_tree(trees, entry, n, 1u << (CODE_LENGTH_LIMIT - 1 - K), window);
    bits.advance(lengths[entry]);
    return entry;
}

// decode_symbol on a table whose entries carry their code lengths.
template <int K>
inline std::uint16_t decode_short_symbol(BitCursor& bits, const CodeTrees& trees, const std::uint16_t* table,
                                         std::uint16_t n, const std::uint8_t* lengths) {
    const unsigned entry = table[bits.peek(K)];
    auto symbol = static_cast<std::uint16_t>(entry >> LOOKUP_SYMBOL_SHIFT);
    if (symbol < n) {
        bits.advance(static_cast<int>(entry & LOOKUP_LENGTH_MASK));
        return symbol;
    }
    symbol = walk_overflow_tree(trees, symbol, n, 1u << (CODE_LENGTH_LIMIT - 1 - K), bits.window());
    bits.advance(lengths[symbol]);
    return symbol;
}

// Block reader: the tables of the current block and the bit reader's state
// between calls. A block header is read when a symbol is asked for and the
// block has none left.
struct BlockReader {
    // Starts a member's packed stream on in, at most counts.packed_size
    // bytes of it.
    void start(TextStream& in, MemberCounts& counts);

    // One symbol and one distance value, each through a cursor of its own.
    std::uint16_t decode_litlen_symbol(TextStream& in, MemberCounts& counts);
    std::uint16_t decode_distance(TextStream& in, MemberCounts& counts);

    // The per-symbol path on a BitCursor, inline for loops that decode many
    // symbols; the same decoding as the calls above. symbols_left is
    // block_symbols_left, or a copy of it that the caller keeps in a local
    // for a loop and puts back.
    std::uint16_t decode_litlen_symbol(BitCursor& bits, std::uint16_t& symbols_left) {
        if (symbols_left == 0) {
            bits = read_block_header(bits);
            symbols_left = block_symbols_left;
        }
        --symbols_left;
        return decode_short_symbol<LITLEN_LOOKUP_BITS>(bits, trees, litlen_lookup.data(), LITLEN_SYMBOLS,
                                                       litlen_lengths.data());
    }
    std::uint16_t decode_litlen_symbol(BitCursor& bits) { return decode_litlen_symbol(bits, block_symbols_left); }

    // A distance value: its class through the distance code, then for class
    // 2 and up the bits below its leading one.
    std::uint16_t decode_distance(BitCursor& bits) {
        const std::uint16_t c = decode_short_symbol<SMALL_LOOKUP_BITS>(bits, trees, small_lookup.data(), DIST_SYMBOLS,
                                                                       small_lengths.data());
        if (c == 0) return 0;
        return static_cast<std::uint16_t>((1u << (c - 1)) + bits.read(c - 1));
    }

    // Reads the next block header, setting block_symbols_left. The cursor
    // goes in and comes back by value, so that a caller's cursor never has
    // its address taken and can stay in registers while bytes are stored.
    BitCursor read_block_header(BitCursor bits);

    BitReader bit_reader;
    // Literal/length symbols still to decode in the current block; 0 means
    // a block header comes next.
    std::uint16_t block_symbols_left = 0;
    std::array<std::uint16_t, 1u << LITLEN_LOOKUP_BITS> litlen_lookup{};
    std::array<std::uint8_t, LITLEN_SYMBOLS> litlen_lengths{};
    // The length code while the literal/length lengths are read, then the
    // distance code.
    std::array<std::uint8_t, LENCODE_SYMBOLS> small_lengths{};
    std::array<std::uint16_t, 1u << SMALL_LOOKUP_BITS> small_lookup{};
    CodeTrees trees{};

private:
    void get_small_code_lengths(BitCursor& bits, std::uint16_t n, int count_bits, int skip_position);
    void get_litlen_code_lengths(BitCursor& bits);
};

}  // namespace jov
