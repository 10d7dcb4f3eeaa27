// The block writer: queues the literals and matches of one member in the
// symbol buffer while counting their frequencies, and writes them as one
// static-Huffman block whenever the buffer is nearly full.
//
// Symbol buffer layout: groups of up to eight symbols, each a flag byte and
// then its symbols in order. Bit 7 of the flag byte belongs to the group's
// first symbol, bit 6 to the second, ...; a set bit marks a match. A literal
// is one byte (its value), a match three: its symbol - FIRST_MATCH_SYMBOL
// (length - 3), then the distance value high byte, low byte. A group takes 9 to 25 bytes, and a new group starts
// only while more than BLOCK_FLUSH_MARGIN bytes remain, so it always fits.
//
// Invariants between calls: the frequencies of the block being filled count
// exactly the symbols queued in it; flag_bit_ is the mask of the last queued
// symbol in the flag byte at flag_byte_pos_ (0 before a member's first
// symbol).
//
// The packed-size cap: once the bit writer sets incompressible, no further
// byte reaches the output. A flush stops after the symbol that tripped it,
// the emit_symbol that flushed queues nothing, and finish writes nothing
// more; the abandoned frequencies are cleared by the next member's start.
//
// The length code and the distance code of a block share small_lengths_ and
// small_codes_: the length code is used up by the literal/length lengths
// before the distance code is built.
//
// A block is coded from its symbols and frequencies alone; what it needs of
// the member is the bit writer's state and the cap's counts. So the blocks
// of one member may be queued on one thread and coded on another, in order
// (hand-off mode).
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <utility>

#include "huffman/code_builder.h"
#include "huffman/huffman.h"
#include "stream/stream.h"

namespace jov {

namespace {

constexpr std::uint16_t SYMBOL_BUFFER_MAX_GROUP = 25;
static_assert(BLOCK_FLUSH_MARGIN + 1 == SYMBOL_BUFFER_MAX_GROUP);

// Number of entries up to and including the last nonzero one.
std::uint16_t count_sent_lengths(const std::uint8_t* lengths, std::uint16_t n) {
    while (n > 0 && lengths[n - 1] == 0) --n;
    return n;
}

constexpr int MAX_MATCH_CODE_BITS = 2 * CODE_LENGTH_LIMIT + WINDOW_BITS - 1;  // 44
static_assert(MAX_MATCH_CODE_BITS <= WIDE_FIELD_BITS);

}  // namespace

void BlockWriter::allocate_symbol_buffer() {
    std::uint16_t size = SYMBOL_BUFFER_START_SIZE;
    for (;;) {
        if (size <= symbol_buffer_limit_) {
            own_.symbols = static_cast<std::uint8_t*>(std::malloc(size));
            if (own_.symbols != nullptr) break;
        }
        size = static_cast<std::uint16_t>(size / 10 * 9);
        if (size < SYMBOL_BUFFER_MIN_SIZE) fatal_error("Out of memory", nullptr);
    }
    symbol_buffer_size_ = size;
}

void QueuedBlock::clear_freqs() {
    std::fill_n(litlen_freqs.begin(), LITLEN_SYMBOLS, std::uint16_t{0});
    std::fill_n(dist_freqs.begin(), DIST_SYMBOLS, std::uint16_t{0});
}

// Walks the first count literal/length lengths as length-code symbols and
// hands each to sink(symbol, extra_bits, extra). A maximal run of r zero
// lengths becomes: r = 1, 2: symbol 0, r times; 3..18: a short run, E = r - 3;
// 19: symbol 0, then a short run with E = 15; 20 and more: a long run,
// E = r - 20. A nonzero length L is symbol L + 2.
template <typename Sink>
void BlockCoder::walk_litlen_lengths(std::uint16_t count, Sink&& sink) {
    std::uint16_t i = 0;
    while (i < count) {
        const std::uint8_t length = litlen_lengths_[i++];
        if (length != 0) {
            sink(length + LENGTH_SYMBOL_BIAS, 0, 0);
            continue;
        }
        std::uint16_t run = 1;
        while (i < count && litlen_lengths_[i] == 0) {
            ++i;
            ++run;
        }
        const auto zero_run = [&sink](const ZeroRunCode& code, unsigned zeros) {
            sink(code.symbol, code.extra_bits, zeros - code.shortest);
        };
        if (run < SHORT_ZERO_RUN.shortest) {
            for (; run != 0; --run) sink(ONE_ZERO_SYMBOL, 0, 0);
        } else if (run <= SHORT_ZERO_RUN.longest()) {
            zero_run(SHORT_ZERO_RUN, run);
        } else if (run < LONG_ZERO_RUN.shortest) {
            sink(ONE_ZERO_SYMBOL, 0, 0);
            zero_run(SHORT_ZERO_RUN, run - 1u);
        } else {
            zero_run(LONG_ZERO_RUN, run);
        }
    }
}

void BlockCoder::tally_length_code_symbols() {
    std::fill_n(lencode_freqs_.begin(), LENCODE_SYMBOLS, std::uint16_t{0});
    walk_litlen_lengths(count_sent_lengths(litlen_lengths_.data(), LITLEN_SYMBOLS),
                        [this](int symbol, int, int) { ++lencode_freqs_[symbol]; });
}

// Writes the first format.symbols entries of small_lengths_ as a small code
// (see SmallCodeFormat): the zero lengths right after the skip position, up
// to MAX_SKIPPED_ZEROS of them, are counted there and not sent.
void BlockCoder::put_small_code_lengths(const SmallCodeFormat& format) {
    const std::uint16_t count = count_sent_lengths(small_lengths_.data(), format.symbols);
    bit_writer_.write_bits(format.count_bits, count);
    const int skip_end = format.skip_position + MAX_SKIPPED_ZEROS;
    int i = 0;
    while (i < count) {
        const unsigned length = small_lengths_[i++];
        if (length < SMALL_LENGTH_ESCAPE) {
            bit_writer_.write_bits(SMALL_LENGTH_BITS, static_cast<std::uint16_t>(length));
        } else {
            // length - 4 one bits and a zero: the escape, then a one for
            // each step above it.
            const int width = static_cast<int>(length) - 3;
            bit_writer_.write_bits(width, static_cast<std::uint16_t>((1u << width) - 2));
        }
        if (i == format.skip_position) {
            while (i < skip_end && small_lengths_[i] == 0) ++i;
            bit_writer_.write_bits(SKIP_COUNT_BITS, static_cast<std::uint16_t>(i - format.skip_position));
        }
    }
}

void BlockCoder::put_litlen_code_lengths() {
    const std::uint16_t count = count_sent_lengths(litlen_lengths_.data(), LITLEN_SYMBOLS);
    bit_writer_.write_bits(LITLEN_COUNT_BITS, count);
    walk_litlen_lengths(count, [this](int symbol, int extra_bits, int extra) {
        bit_writer_.write_bits(small_lengths_[symbol], small_codes_[symbol]);
        bit_writer_.write_bits(extra_bits, static_cast<std::uint16_t>(extra));
    });
}

// The codes of the replayed symbols, gathered into fields of up to
// WIDE_FIELD_BITS bits, each written with one write_wide_bits: the same bits
// in the same order as one write per code.
struct BlockCoder::CodeField {
    BitWriter& writer;
    const MemberCounts& counts;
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
        writer.write_wide_bits(count, bits);
        bits = 0;
        count = 0;
        return counts.incompressible;
    }
};

// Builds the small code of format from freqs into small_lengths_ and
// small_codes_ and writes its lengths; a code of one symbol, r, is sent as
// a count of 0 and r.
void BlockCoder::put_small_code(const SmallCodeFormat& format, std::uint16_t* freqs) {
    const std::uint16_t r =
        build_huffman_code(format.symbols, freqs, small_lengths_.data(), small_codes_.data(), trees_, repaired_);
    if (r >= format.symbols) {
        put_small_code_lengths(format);
    } else {
        bit_writer_.write_bits(format.count_bits, 0);
        bit_writer_.write_bits(format.count_bits, r);
    }
}

void BlockCoder::start(MemberCounts& counts, PackedOutput& out, std::function<void()> repaired) {
    counts_ = &counts;
    repaired_ = std::move(repaired);
    bit_writer_.start(counts, out);
}

void BlockCoder::code_block(QueuedBlock& block) {
    const std::uint16_t root = build_huffman_code(LITLEN_SYMBOLS, block.litlen_freqs.data(), litlen_lengths_.data(),
                                                  litlen_codes_.data(), trees_, repaired_);
    const std::uint16_t count = block.litlen_freqs[root];
    bit_writer_.write_bits(BLOCK_COUNT_BITS, count);

    if (root >= LITLEN_SYMBOLS) {
        tally_length_code_symbols();
        put_small_code(LENCODE_FORMAT, lencode_freqs_.data());
        put_litlen_code_lengths();
    } else {
        bit_writer_.write_bits(LENCODE_COUNT_BITS, 0);
        bit_writer_.write_bits(LENCODE_COUNT_BITS, 0);
        bit_writer_.write_bits(LITLEN_COUNT_BITS, 0);
        bit_writer_.write_bits(LITLEN_COUNT_BITS, root);
    }

    put_small_code(DIST_FORMAT, block.dist_freqs.data());

    // A field is written out only before it would overflow and at the end,
    // so the test of incompressible comes a few symbols later than the byte
    // that set it; the bytes of those symbols are dropped by the cap all the
    // same, and the bit writer's state no longer matters then.
    // The codes of this block, in locals: the loop's stores go into the
    // field and the bit writer's buffer, never into these.
    const std::uint8_t* const lit_lengths = litlen_lengths_.data();
    const std::uint16_t* const lit_codes = litlen_codes_.data();
    const std::uint8_t* const dist_lengths = small_lengths_.data();
    const std::uint16_t* const dist_codes = small_codes_.data();
    const std::uint8_t* next = block.symbols;
    unsigned flags = 0;
    CodeField field{bit_writer_, *counts_};
    for (std::uint16_t i = 0; i < count; ++i) {
        if ((i & 7) == 0) {
            flags = *next++;
        } else {
            flags <<= 1;
        }
        if (flags & 0x80) {
            if (field.make_room(MAX_MATCH_CODE_BITS)) return;
            const unsigned symbol = next[0] + unsigned{FIRST_MATCH_SYMBOL};
            field.append(lit_lengths[symbol], lit_codes[symbol]);
            const auto distance = static_cast<std::uint16_t>((next[1] << 8) | next[2]);
            const int c = distance_class(distance);
            field.append(dist_lengths[c], dist_codes[c]);
            if (c > 1) field.append(c - 1, distance & (0xFFFFu >> (17 - c)));
            next += 3;
        } else {
            if (field.make_room(CODE_LENGTH_LIMIT)) return;
            const unsigned symbol = *next++;
            field.append(lit_lengths[symbol], lit_codes[symbol]);
        }
    }
    if (count != 0 && field.write_out()) return;

    block.clear_freqs();
}

void BlockCoder::finish(QueuedBlock& block) {
    if (!counts_->incompressible) {
        code_block(block);
        bit_writer_.write_bits(7, 0);
    }
    bit_writer_.flush();
}

BlockWriter::~BlockWriter() { std::free(own_.symbols); }

void BlockWriter::reset_symbol_buffer(std::uint16_t max_size) {
    std::free(own_.symbols);
    own_.symbols = nullptr;
    symbol_buffer_size_ = 0;
    symbol_buffer_limit_ = max_size;
}

// What a member finds of the one before: the frequencies are cleared here,
// flag_bit 0 makes the first symbol open a group at position 0, and the
// buffer's bytes from there on are written before a flush reads them; a
// hand-off mode ends. The
// code tables of the last block are rebuilt for every block before they are
// used (build_huffman_code sets every length, and the code of a symbol
// without a length is never sent; lencode_freqs are cleared by the tally,
// the trees' links written before they are followed). Only the symbol
// buffer's size carries over, fixed by the first start.
void BlockWriter::start(MemberCounts& counts, PackedOutput& out, std::function<void()> repaired) {
    counts_ = &counts;
    handoff_ = nullptr;
    block_ = &own_;
    if (symbol_buffer_size_ == 0) allocate_symbol_buffer();
    own_.clear_freqs();
    flag_bit_ = 0;
    symbol_buffer_pos_ = 0;
    coder_.start(counts, out, std::move(repaired));
}

// The block is full: it is coded here, or handed off for a fresh one.
// False when coding it set incompressible.
bool BlockWriter::end_full_block() {
    if (handoff_ != nullptr) {
        block_ = &handoff_->exchange(*block_);
    } else {
        coder_.code_block(*block_);
        if (counts_->incompressible) return false;
    }
    symbol_buffer_pos_ = 0;
    return true;
}

void BlockWriter::emit_symbol(std::uint16_t symbol, std::uint16_t distance) { queue_symbol(symbol, distance); }

void BlockWriter::finish() { coder_.finish(*block_); }

}  // namespace jov
