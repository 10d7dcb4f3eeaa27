// The Huffman block coder of "-lh5-" packed data: the format's constants,
// the block writer and the block reader with its lookup tables. Code
// construction and the decode tables are declared beside their code in
// huffman/.
#pragma once

#include <array>
#include <bit>
#include <cassert>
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

// A block header sends three codes by their lengths: the length code, the
// literal/length code through it, and the distance code. The length code
// and the distance code are sent alike, as a small code: the count of
// lengths sent in count_bits bits (0: a single-symbol code, its symbol in
// the next count_bits bits), then each length in the small-length coding.
// The length code has a skip position: right after that many lengths, a
// SKIP_COUNT_BITS field counts the zero lengths that follow and are not sent
// (at most three).
struct SmallCodeFormat {
    std::uint16_t symbols;
    int count_bits;
    int skip_position;  // NO_SKIP for none
};
inline constexpr int NO_SKIP = 0;  // never met: the position is compared once a length is in
inline constexpr int SKIP_COUNT_BITS = 2;
inline constexpr int MAX_SKIPPED_ZEROS = (1 << SKIP_COUNT_BITS) - 1;
inline constexpr SmallCodeFormat LENCODE_FORMAT{LENCODE_SYMBOLS, LENCODE_COUNT_BITS, 3};
inline constexpr SmallCodeFormat DIST_FORMAT{DIST_SYMBOLS, DIST_COUNT_BITS, NO_SKIP};

// The small-length coding: a length of 0..6 in SMALL_LENGTH_BITS bits; one
// of 7..16 as the escape 111, one more one bit for each step above 7, and a
// zero bit (length - 4 bits in all).
inline constexpr int SMALL_LENGTH_BITS = 3;
inline constexpr unsigned SMALL_LENGTH_ESCAPE = 7;

// The length code's alphabet, through which the literal/length lengths are
// sent: a length L of 1..16 is the symbol L + LENGTH_SYMBOL_BIAS; symbol 0
// one zero length; symbols 1 and 2 runs of zero lengths, each its shortest
// run plus the value of its extra bits.
inline constexpr std::uint16_t ONE_ZERO_SYMBOL = 0;
struct ZeroRunCode {
    std::uint16_t symbol;
    int extra_bits;
    unsigned shortest;
    constexpr unsigned longest() const { return shortest + (1u << extra_bits) - 1; }
};
inline constexpr ZeroRunCode SHORT_ZERO_RUN{1, 4, 3};  // 3..18 zeros
inline constexpr ZeroRunCode LONG_ZERO_RUN{2, 9, 20};  // 20..531 zeros
inline constexpr std::uint16_t LENGTH_SYMBOL_BIAS = 2;
inline constexpr std::uint16_t FIRST_LENGTH_SYMBOL = 1 + LENGTH_SYMBOL_BIAS;
static_assert(FIRST_LENGTH_SYMBOL + CODE_LENGTH_LIMIT == LENCODE_SYMBOLS);

// A distance value is sent as its class (distance_class) through the
// distance code, then for class 2 and up the class - 1 bits below its
// leading one.
constexpr int distance_class(unsigned distance) { return std::bit_width(distance); }
static_assert(distance_class(WINDOW_MASK) + 1 == DIST_SYMBOLS);

// The links of the trees of a code: while a block is written, the
// Huffman tree of the code being built; while a block is read, the overflow
// trees of the decode tables. Node numbers start at the alphabet size.
struct CodeTrees {
    std::array<std::uint16_t, LITLEN_NODES> child_zero;
    std::array<std::uint16_t, LITLEN_NODES> child_one;
};

// The symbols of one block as the block writer queues them (the symbol
// buffer's layout is in block_writer.cpp) and their frequencies, with room
// after them for the internal nodes of the code builder.
struct QueuedBlock {
    std::uint8_t* symbols = nullptr;
    std::array<std::uint16_t, LITLEN_NODES> litlen_freqs;
    std::array<std::uint16_t, 2 * DIST_SYMBOLS - 1> dist_freqs;

    void clear_freqs();
};

// Codes queued blocks: builds each block's three codes from its
// frequencies and writes the block through the bit writer it owns.
class BlockCoder {
public:
    // Starts a member whose counts and packed bytes go to counts and out.
    // Each step of a code's length-limit repair calls repaired, when it is
    // set (the coder keeps its own copy until the next start).
    void start(MemberCounts& counts, PackedOutput& out, std::function<void()> repaired);
    // Writes block as one static-Huffman block and clears its frequencies.
    // Returns early, with the frequencies left as they are, once the bit
    // writer sets incompressible.
    void code_block(QueuedBlock& block);
    // Ends the member with block, its last: codes it and writes the
    // closing bits, unless incompressible is set already; then hands every
    // buffered byte to the output.
    void finish(QueuedBlock& block);

private:
    struct CodeField;
    template <typename Sink>
    void walk_litlen_lengths(std::uint16_t count, Sink&& sink);
    void tally_length_code_symbols();
    void put_small_code_lengths(const SmallCodeFormat& format);
    void put_small_code(const SmallCodeFormat& format, std::uint16_t* freqs);
    void put_litlen_code_lengths();

    BitWriter bit_writer_;
    MemberCounts* counts_ = nullptr;
    std::function<void()> repaired_;
    std::array<std::uint16_t, 2 * LENCODE_SYMBOLS - 1> lencode_freqs_;
    std::array<std::uint16_t, LITLEN_SYMBOLS> litlen_codes_;
    std::array<std::uint8_t, LITLEN_SYMBOLS> litlen_lengths_;
    // The length code and then the distance code of the block.
    std::array<std::uint8_t, LENCODE_SYMBOLS> small_lengths_;
    std::array<std::uint16_t, LENCODE_SYMBOLS> small_codes_;
    CodeTrees trees_;
};

// Where a block writer in hand-off mode sends each full block: exchange
// takes the full block and gives back an empty one (its frequencies
// cleared, its buffer of the writer's symbol_buffer_size() bytes) to queue
// on into.
class BlockHandoff {
public:
    virtual QueuedBlock& exchange(QueuedBlock& full) = 0;

protected:
    ~BlockHandoff() = default;
};

// Block writer. A literal is its byte with distance 0; a match is
// match_symbol(length) with its distance value (offset - 1). The symbols
// of a member are queued and written as blocks through a BlockCoder, which
// the writer owns, or in hand-off mode given to someone else to code.
class BlockWriter {
public:
    BlockWriter() = default;
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter();

    // Starts a member whose counts and packed bytes go to counts and out;
    // allocates the symbol buffer on the first start. Each step of a code's
    // length-limit repair calls repaired, when it is set (the writer keeps
    // its own copy until the next start).
    void start(MemberCounts& counts, PackedOutput& out, std::function<void()> repaired = {});
    // REQUIRES: incompressible is clear; symbol < LITLEN_SYMBOLS; distance
    // < WINDOW_SIZE for a match (FIRST_MATCH_SYMBOL or more), unused for a
    // literal.
    void emit_symbol(std::uint16_t symbol, std::uint16_t distance);
    // emit_symbol inline, for the loop of the many-thread parse, which does
    // little else. (The one-thread loop calls emit_symbol, the writer's
    // boundary that tests of the compressor alone stand in for.)
    void queue_symbol(std::uint16_t symbol, std::uint16_t distance) {
        assert(!counts_->incompressible && symbol < LITLEN_SYMBOLS &&
               (symbol < FIRST_MATCH_SYMBOL || distance < WINDOW_SIZE));
        flag_bit_ >>= 1;
        if (flag_bit_ == 0) {
            flag_bit_ = 0x80;
            if (symbol_buffer_pos_ >= symbol_buffer_size_ - BLOCK_FLUSH_MARGIN && !end_full_block()) return;
            flag_byte_pos_ = symbol_buffer_pos_;
            block_->symbols[symbol_buffer_pos_++] = 0;
        }
        QueuedBlock& block = *block_;
        block.symbols[symbol_buffer_pos_++] = static_cast<std::uint8_t>(symbol);
        ++block.litlen_freqs[symbol];
        if (symbol >= FIRST_MATCH_SYMBOL) {
            block.symbols[flag_byte_pos_] = static_cast<std::uint8_t>(block.symbols[flag_byte_pos_] | flag_bit_);
            block.symbols[symbol_buffer_pos_++] = static_cast<std::uint8_t>(distance >> 8);
            block.symbols[symbol_buffer_pos_++] = static_cast<std::uint8_t>(distance);
            ++block.dist_freqs[distance_class(distance)];
        }
    }
    // Writes the last block and the closing bits, and hands every buffered
    // byte to the output (also once incompressible is set).
    void finish();

    // Hand-off mode, for the rest of the member (the next start ends it):
    // every block that fills up goes to handoff instead of the coder, and
    // the writer never sets incompressible itself: whoever codes the blocks
    // does. The member ends with its last block, last_block(), given to
    // whoever codes them, in place of finish().
    void hand_off_blocks(BlockHandoff& handoff) { handoff_ = &handoff; }
    QueuedBlock& last_block() { return *block_; }

    // Size of the symbol buffer obtained by the first start; 0 before it.
    std::uint16_t symbol_buffer_size() const { return symbol_buffer_size_; }
    // Frees the symbol buffer, so that the next start allocates it again as
    // if no allocation above max_size could succeed. The sizes tried go
    // down from SYMBOL_BUFFER_START_SIZE by tenths, so a limit of a size
    // that one writer obtained gives another writer the same size.
    void reset_symbol_buffer(std::uint16_t max_size);

private:
    void allocate_symbol_buffer();
    bool end_full_block();

    MemberCounts* counts_ = nullptr;
    BlockCoder coder_;
    BlockHandoff* handoff_ = nullptr;
    // The block being filled: own_ (whose buffer the writer allocates), or
    // in hand-off mode any block that exchange gave.
    QueuedBlock own_;
    QueuedBlock* block_ = &own_;
    std::uint16_t symbol_buffer_size_ = 0;
    std::uint16_t symbol_buffer_pos_ = 0;
    std::uint16_t flag_byte_pos_ = 0;
    std::uint16_t flag_bit_ = 0;
    // Largest buffer allocation allowed to succeed; lowered only by tests.
    std::uint16_t symbol_buffer_limit_ = SYMBOL_BUFFER_START_SIZE;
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
inline std::uint16_t decode_symbol(BitCursor& bits, const CodeTrees& trees, const std::uint16_t* table, std::uint16_t n,
                                   const std::uint8_t* lengths) {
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
    void get_small_code_lengths(BitCursor& bits, const SmallCodeFormat& format);
    void get_litlen_code_lengths(BitCursor& bits);
};

}  // namespace jov
