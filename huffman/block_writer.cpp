// The block writer: queues the literals and matches of one member in the
// symbol buffer while counting their frequencies, and writes them as one
// static-Huffman block whenever the buffer is nearly full.
//
// Symbol buffer layout: groups of up to eight symbols, each a flag byte and
// then its symbols in order. Bit 7 of the flag byte belongs to the group's
// first symbol, bit 6 to the second, ...; a set bit marks a match. A literal
// is one byte (its value), a match three: length - 3, then the distance value
// high byte, low byte. A group takes 9 to 25 bytes, and a new group starts
// only while more than BLOCK_FLUSH_MARGIN bytes remain, so it always fits.
//
// Invariants between calls: the frequencies count exactly the symbols queued
// since the last block; flag_bit is the mask of the last queued symbol in the
// flag byte at flag_byte_pos (0 before a member's first symbol).
//
// The packed-size cap: once the bit writer sets incompressible, no further
// byte reaches archive_out. A flush stops after the symbol that tripped it,
// the emit_symbol that flushed queues nothing, and block_writer_finish does
// nothing; the abandoned frequencies are cleared by the next member's start.
//
// The length code and the distance code of a block share small_lengths and
// small_codes: the length code is used up by the literal/length lengths
// before the distance code is built.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>

#include "jov/huffman.h"
#include "jov/support.h"

namespace jov {

std::uint16_t symbol_buffer_size;

namespace {

constexpr std::uint16_t SYMBOL_BUFFER_MAX_GROUP = 25;
static_assert(BLOCK_FLUSH_MARGIN + 1 == SYMBOL_BUFFER_MAX_GROUP);
constexpr std::uint16_t DIST_NODES = 2 * DIST_SYMBOLS - 1;
constexpr std::uint16_t LENCODE_NODES = 2 * LENCODE_SYMBOLS - 1;
constexpr int NO_SKIP = -1;
// Entry 3 of the length code's lengths is preceded by the count of zero
// lengths among entries 3, 4 and 5.
constexpr int LENCODE_SKIP_POS = 3;
constexpr int LENCODE_SKIP_END = 6;

std::uint8_t* symbol_buffer;
std::uint16_t symbol_buffer_pos;
std::uint16_t flag_byte_pos;
std::uint16_t flag_bit;

// Largest buffer allocation allowed to succeed; lowered only by tests.
std::uint16_t symbol_buffer_limit = SYMBOL_BUFFER_START_SIZE;

// Symbol frequencies, then room for the internal nodes of the code builder.
std::array<std::uint16_t, LITLEN_NODES> litlen_freqs;
std::array<std::uint16_t, DIST_NODES> dist_freqs;
std::array<std::uint16_t, LENCODE_NODES> lencode_freqs;
std::array<std::uint16_t, LITLEN_SYMBOLS> litlen_codes;

void allocate_symbol_buffer() {
    std::uint16_t size = SYMBOL_BUFFER_START_SIZE;
    for (;;) {
        if (size <= symbol_buffer_limit) {
            symbol_buffer = static_cast<std::uint8_t*>(std::malloc(size));
            if (symbol_buffer != nullptr) break;
        }
        size = static_cast<std::uint16_t>(size / 10 * 9);
        if (size < SYMBOL_BUFFER_MIN_SIZE) fatal_error("Out of memory", nullptr);
    }
    symbol_buffer_size = size;
}

void clear_symbol_freqs() {
    std::fill_n(litlen_freqs.begin(), LITLEN_SYMBOLS, std::uint16_t{0});
    std::fill_n(dist_freqs.begin(), DIST_SYMBOLS, std::uint16_t{0});
}

// Number of entries up to and including the last nonzero one.
std::uint16_t count_sent_lengths(const std::uint8_t* lengths, std::uint16_t n) {
    while (n > 0 && lengths[n - 1] == 0) --n;
    return n;
}

// Walks the first count literal/length lengths as length-code symbols and
// hands each to sink(symbol, extra_bits, extra). A maximal run of r zero
// lengths becomes: r = 1, 2: symbol 0, r times; 3..18: symbol 1, E = r - 3;
// 19: symbol 0, then symbol 1 with E = 15; 20 and more: symbol 2, E = r - 20.
// A nonzero length L is symbol L + 2.
template <typename Sink>
void walk_litlen_lengths(std::uint16_t count, Sink&& sink) {
    std::uint16_t i = 0;
    while (i < count) {
        const std::uint8_t length = litlen_lengths[i++];
        if (length != 0) {
            sink(length + 2, 0, 0);
            continue;
        }
        std::uint16_t run = 1;
        while (i < count && litlen_lengths[i] == 0) {
            ++i;
            ++run;
        }
        if (run <= 2) {
            for (; run != 0; --run) sink(0, 0, 0);
        } else if (run <= 18) {
            sink(1, 4, run - 3);
        } else if (run == 19) {
            sink(0, 0, 0);
            sink(1, 4, 15);
        } else {
            sink(2, 9, run - 20);
        }
    }
}

void tally_length_code_symbols() {
    std::fill_n(lencode_freqs.begin(), LENCODE_SYMBOLS, std::uint16_t{0});
    walk_litlen_lengths(count_sent_lengths(litlen_lengths.data(), LITLEN_SYMBOLS),
                        [](int symbol, int, int) { ++lencode_freqs[symbol]; });
}

// Writes the first n entries of small_lengths: the count of entries sent in
// count_bits bits, then each length in 3 bits (0..6) or as L - 4 one bits and
// a zero (7..16). Right after entry skip_pos - 1, a 2-bit field tells how many
// zero lengths follow before entry LENCODE_SKIP_END; those are not sent.
void put_small_code_lengths(std::uint16_t n, int count_bits, int skip_pos) {
    const std::uint16_t count = count_sent_lengths(small_lengths.data(), n);
    write_bits(count_bits, count);
    int i = 0;
    while (i < count) {
        const int length = small_lengths[i++];
        if (length <= 6) {
            write_bits(3, static_cast<std::uint16_t>(length));
        } else {
            write_bits(length - 3, static_cast<std::uint16_t>((1u << (length - 3)) - 2));
        }
        if (i == skip_pos) {
            while (i < LENCODE_SKIP_END && small_lengths[i] == 0) ++i;
            write_bits(2, static_cast<std::uint16_t>(i - skip_pos));
        }
    }
}

void put_litlen_code_lengths() {
    const std::uint16_t count = count_sent_lengths(litlen_lengths.data(), LITLEN_SYMBOLS);
    write_bits(LITLEN_COUNT_BITS, count);
    walk_litlen_lengths(count, [](int symbol, int extra_bits, int extra) {
        write_bits(small_lengths[symbol], small_codes[symbol]);
        write_bits(extra_bits, static_cast<std::uint16_t>(extra));
    });
}

// The codes of the replayed symbols, gathered into fields of up to
// WIDE_FIELD_BITS bits, each written with one write_wide_bits: the same bits
// in the same order as one write per code.
struct CodeField {
    std::uint64_t bits = 0;
    int count = 0;

    void append(int n, std::uint64_t code) {
        bits = (bits << n) | code;
        count += n;
    }
    // Writes what has been gathered when n more bits would not fit; true
    // when that has set incompressible.
    bool make_room(int n) {
        if (count + n <= WIDE_FIELD_BITS) return false;
        return write_out();
    }
    bool write_out() {
        write_wide_bits(count, bits);
        bits = 0;
        count = 0;
        return incompressible != 0;
    }
};

constexpr int MAX_MATCH_CODE_BITS = 2 * CODE_LENGTH_LIMIT + WINDOW_BITS - 1;  // 44
static_assert(MAX_MATCH_CODE_BITS <= WIDE_FIELD_BITS);

inline void put_litlen_code(CodeField& field, std::uint16_t symbol) {
    field.append(litlen_lengths[symbol], litlen_codes[symbol]);
}

// A distance value is its class (its number of significant bits) through the
// distance code, then for class 2 and up the bits below its leading one.
inline void put_distance_code(CodeField& field, std::uint16_t distance) {
    const int c = std::bit_width(distance);
    field.append(small_lengths[c], small_codes[c]);
    if (c > 1) field.append(c - 1, distance & (0xFFFFu >> (17 - c)));
}

// Writes the queued symbols as one block. Returns early, with the
// frequencies left as they are, once incompressible is set.
void flush_block() {
    const std::uint16_t root =
        build_huffman_code(LITLEN_SYMBOLS, litlen_freqs.data(), litlen_lengths.data(), litlen_codes.data());
    const std::uint16_t count = litlen_freqs[root];
    write_bits(BLOCK_COUNT_BITS, count);

    if (root >= LITLEN_SYMBOLS) {
        tally_length_code_symbols();
        const std::uint16_t r =
            build_huffman_code(LENCODE_SYMBOLS, lencode_freqs.data(), small_lengths.data(), small_codes.data());
        if (r >= LENCODE_SYMBOLS) {
            put_small_code_lengths(LENCODE_SYMBOLS, LENCODE_COUNT_BITS, LENCODE_SKIP_POS);
        } else {
            write_bits(LENCODE_COUNT_BITS, 0);
            write_bits(LENCODE_COUNT_BITS, r);
        }
        put_litlen_code_lengths();
    } else {
        write_bits(LENCODE_COUNT_BITS, 0);
        write_bits(LENCODE_COUNT_BITS, 0);
        write_bits(LITLEN_COUNT_BITS, 0);
        write_bits(LITLEN_COUNT_BITS, root);
    }

    const std::uint16_t r = build_huffman_code(DIST_SYMBOLS, dist_freqs.data(), small_lengths.data(), small_codes.data());
    if (r >= DIST_SYMBOLS) {
        put_small_code_lengths(DIST_SYMBOLS, DIST_COUNT_BITS, NO_SKIP);
    } else {
        write_bits(DIST_COUNT_BITS, 0);
        write_bits(DIST_COUNT_BITS, r);
    }

    // A field is written out only before it would overflow and at the end,
    // so the test of incompressible comes a few symbols later than the byte
    // that set it; the bytes of those symbols are dropped by the cap all the
    // same, and the bit writer's state no longer matters then.
    const std::uint8_t* next = symbol_buffer;
    unsigned flags = 0;
    CodeField field;
    for (std::uint16_t i = 0; i < count; ++i) {
        if ((i & 7) == 0) {
            flags = *next++;
        } else {
            flags <<= 1;
        }
        if (flags & 0x80) {
            if (field.make_room(MAX_MATCH_CODE_BITS)) return;
            put_litlen_code(field, static_cast<std::uint16_t>(next[0] + 256));
            put_distance_code(field, static_cast<std::uint16_t>((next[1] << 8) | next[2]));
            next += 3;
        } else {
            if (field.make_room(CODE_LENGTH_LIMIT)) return;
            put_litlen_code(field, *next++);
        }
    }
    if (count != 0 && field.write_out()) return;

    clear_symbol_freqs();
}

}  // namespace

void reset_symbol_buffer(std::uint16_t max_size) {
    std::free(symbol_buffer);
    symbol_buffer = nullptr;
    symbol_buffer_size = 0;
    symbol_buffer_limit = max_size;
}

void block_writer_start() {
    if (symbol_buffer_size == 0) allocate_symbol_buffer();
    clear_symbol_freqs();
    flag_bit = 0;
    symbol_buffer_pos = 0;
    start_bit_writer();
}

// REQUIRES: incompressible is clear; symbol < LITLEN_SYMBOLS; distance <
// WINDOW_SIZE for a match (symbol 256 or more), unused for a literal.
void emit_symbol(std::uint16_t symbol, std::uint16_t distance) {
    assert(!incompressible && symbol < LITLEN_SYMBOLS && (symbol < 256 || distance < WINDOW_SIZE));
    flag_bit >>= 1;
    if (flag_bit == 0) {
        flag_bit = 0x80;
        if (symbol_buffer_pos >= symbol_buffer_size - BLOCK_FLUSH_MARGIN) {
            flush_block();
            if (incompressible) return;
            symbol_buffer_pos = 0;
        }
        flag_byte_pos = symbol_buffer_pos;
        symbol_buffer[symbol_buffer_pos++] = 0;
    }
    symbol_buffer[symbol_buffer_pos++] = static_cast<std::uint8_t>(symbol);
    ++litlen_freqs[symbol];
    if (symbol >= 256) {
        symbol_buffer[flag_byte_pos] = static_cast<std::uint8_t>(symbol_buffer[flag_byte_pos] | flag_bit);
        symbol_buffer[symbol_buffer_pos++] = static_cast<std::uint8_t>(distance >> 8);
        symbol_buffer[symbol_buffer_pos++] = static_cast<std::uint8_t>(distance);
        ++dist_freqs[std::bit_width(distance)];
    }
}

void block_writer_finish() {
    if (incompressible) return;
    flush_block();
    write_bits(7, 0);
}

}  // namespace jov
