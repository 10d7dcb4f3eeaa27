// Block reader: decodes the packed stream of a member into literal/length
// symbols and distance values. A block header, with its three code
// descriptions (length code, literal/length code, distance code), is read
// when a symbol is asked for and the current block has none left.
//
// small_lengths and small_lookup serve two codes in turn: the length code,
// needed only while the literal/length lengths are read, and then the
// distance code, which replaces it. The literal/length tree takes node
// numbers from 510 up and the small trees from 19 or 14 up (never more than
// 18 nodes), so building the distance table leaves the literal/length tree
// intact.
//
// Invariants between calls: every table entry and every child entry is a
// symbol of its alphabet or a node number below LITLEN_NODES, and every
// lookup ends within 16 - k tree steps, so no input leads outside the arrays
// or into an endless walk. Header fields that the writer never produces and
// that would break this (a single symbol outside its alphabet, a count or a
// zero run past the end of the lengths, a length above 16, a block of no
// symbols, lengths sent but all 0) end the run with "Bad table", as inconsistent lengths do.
#include <algorithm>

#include "huffman/decode_table.h"
#include "huffman/huffman.h"
#include "stream/stream.h"

namespace jov {

namespace {

[[noreturn]] void refuse_header() { fatal_error("Bad table", nullptr); }

// Lengths sent with a count but all 0 would build no table and leave the
// previous block's in force; the writer never sends them.
void refuse_all_zero(const std::uint8_t* lengths, std::uint16_t n) {
    if (std::all_of(lengths, lengths + n, [](std::uint8_t length) { return length == 0; })) refuse_header();
}

// Adds to each entry of a decode table the code length of its symbol (see
// LOOKUP_SYMBOL_SHIFT).
template <std::size_t N>
void add_code_lengths(std::array<std::uint16_t, N>& table, std::uint16_t n, const std::uint8_t* lengths) {
    for (auto& entry : table) {
        const unsigned length = entry < n ? lengths[entry] : 0u;
        entry = static_cast<std::uint16_t>(entry << LOOKUP_SYMBOL_SHIFT | length);
    }
}

}  // namespace

// Reads a small code, the length code (LENCODE_FORMAT) or the distance code
// (DIST_FORMAT), into small_lengths and small_lookup.
void BlockReader::get_small_code_lengths(BitCursor& bits, const SmallCodeFormat& format) {
    const std::uint16_t n = format.symbols;
    const auto count = static_cast<std::uint16_t>(bits.read(format.count_bits));
    if (count == 0) {
        const auto only = static_cast<std::uint16_t>(bits.read(format.count_bits));
        if (only >= n) refuse_header();
        std::fill(small_lengths.begin(), small_lengths.begin() + n, std::uint8_t{0});
        small_lookup.fill(only);
        return;
    }
    if (count > n) refuse_header();
    int i = 0;
    while (i < count) {
        // The escape takes one more one bit for each step above it, and
        // the zero bit that ends them: length - 3 bits in all.
        const unsigned window = bits.window();
        unsigned length = window >> (CODE_LENGTH_LIMIT - SMALL_LENGTH_BITS);
        if (length == SMALL_LENGTH_ESCAPE) {
            for (unsigned mask = 1u << (CODE_LENGTH_LIMIT - 1 - SMALL_LENGTH_BITS); window & mask; mask >>= 1) ++length;
            if (length > CODE_LENGTH_LIMIT) refuse_header();
        }
        bits.advance(length < SMALL_LENGTH_ESCAPE ? SMALL_LENGTH_BITS : static_cast<int>(length) - 3);
        small_lengths[i++] = static_cast<std::uint8_t>(length);
        if (i == format.skip_position) {
            // At most MAX_SKIPPED_ZEROS, so they stay within the lengths.
            for (unsigned zeros = bits.read(SKIP_COUNT_BITS); zeros != 0; --zeros) small_lengths[i++] = 0;
        }
    }
    std::fill(small_lengths.begin() + i, small_lengths.begin() + n, std::uint8_t{0});
    refuse_all_zero(small_lengths.data(), n);
    build_decode_table(n, small_lengths.data(), SMALL_LOOKUP_BITS, small_lookup.data(), trees);
}

// Reads the literal/length code into litlen_lengths and litlen_lookup, each
// length given by a symbol of the length code now in small_lookup.
void BlockReader::get_litlen_code_lengths(BitCursor& bits) {
    const auto count = static_cast<std::uint16_t>(bits.read(LITLEN_COUNT_BITS));
    if (count == 0) {
        const auto only = static_cast<std::uint16_t>(bits.read(LITLEN_COUNT_BITS));
        if (only >= LITLEN_SYMBOLS) refuse_header();
        litlen_lengths.fill(0);
        litlen_lookup.fill(static_cast<std::uint16_t>(only << LOOKUP_SYMBOL_SHIFT));
        return;
    }
    if (count > LITLEN_SYMBOLS) refuse_header();
    unsigned i = 0;
    while (i < count) {
        const std::uint16_t c =
            decode_symbol<SMALL_LOOKUP_BITS>(bits, trees, small_lookup.data(), LENCODE_SYMBOLS, small_lengths.data());
        if (c >= FIRST_LENGTH_SYMBOL) {
            litlen_lengths[i++] = static_cast<std::uint8_t>(c - LENGTH_SYMBOL_BIAS);
            continue;
        }
        unsigned zeros = 1;
        if (c == SHORT_ZERO_RUN.symbol) zeros = bits.read(SHORT_ZERO_RUN.extra_bits) + SHORT_ZERO_RUN.shortest;
        if (c == LONG_ZERO_RUN.symbol) zeros = bits.read(LONG_ZERO_RUN.extra_bits) + LONG_ZERO_RUN.shortest;
        if (i + zeros > LITLEN_SYMBOLS) refuse_header();
        std::fill_n(litlen_lengths.begin() + i, zeros, std::uint8_t{0});
        i += zeros;
    }
    std::fill(litlen_lengths.begin() + i, litlen_lengths.end(), std::uint8_t{0});
    refuse_all_zero(litlen_lengths.data(), LITLEN_SYMBOLS);
    build_decode_table(LITLEN_SYMBOLS, litlen_lengths.data(), LITLEN_LOOKUP_BITS, litlen_lookup.data(), trees);
    add_code_lengths(litlen_lookup, LITLEN_SYMBOLS, litlen_lengths.data());
}

// Codes are at most 16 bits, so the walk ends by the last bit; a tree that
// leads on past it (a stale table) is refused.
std::uint16_t walk_overflow_tree(const CodeTrees& trees, std::uint16_t entry, std::uint16_t n, unsigned mask,
                                 unsigned window) {
    do {
        if (mask == 0) refuse_header();
        entry = (window & mask) ? trees.child_one[entry] : trees.child_zero[entry];
        mask >>= 1;
    } while (entry >= n);
    return entry;
}

// Out of line, so that the per-symbol path stays small.
BitCursor BlockReader::read_block_header(BitCursor bits) {
    block_symbols_left = static_cast<std::uint16_t>(bits.read(BLOCK_COUNT_BITS));
    if (block_symbols_left == 0) refuse_header();
    get_small_code_lengths(bits, LENCODE_FORMAT);
    get_litlen_code_lengths(bits);
    get_small_code_lengths(bits, DIST_FORMAT);
    add_code_lengths(small_lookup, DIST_SYMBOLS, small_lengths.data());
    return bits;
}

void BlockReader::start(TextStream& in, MemberCounts& counts) {
    bit_reader.start(in, counts);
    block_symbols_left = 0;
}

std::uint16_t BlockReader::decode_litlen_symbol(TextStream& in, MemberCounts& counts) {
    BitCursor cursor(in, bit_reader, counts);
    const std::uint16_t symbol = decode_litlen_symbol(cursor);
    cursor.save();
    return symbol;
}

std::uint16_t BlockReader::decode_distance(TextStream& in, MemberCounts& counts) {
    BitCursor cursor(in, bit_reader, counts);
    const std::uint16_t distance = decode_distance(cursor);
    cursor.save();
    return distance;
}

}  // namespace jov
