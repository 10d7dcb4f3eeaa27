// Stream support: tracked block transfers, which keep a member's
// original_size and data_crc, the sinks of packed bytes, and the bit writer
// and reader of the packed stream.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/format.h"
#include "text/text_stream.h"

namespace jov {

// One block read from a plain stream; adds the bytes delivered to
// counts.original_size and folds them into counts.data_crc. Returns the
// number read.
std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream, MemberCounts& counts);
// One block write to a plain stream; a short write ends the run with
// "Can't write". Folds the bytes into counts.data_crc.
void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream, MemberCounts& counts);
// One block write to a plain stream, untracked; a short write ends the run
// with "Can't write".
void write_plain(const std::uint8_t* buffer, std::size_t count, std::FILE* stream);
// Folds the bytes into counts.data_crc and moves them nowhere: checking a
// member, or a member's chunk that goes out later in a larger write_plain.
void fold_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, MemberCounts& counts);
// Writes through the seven-bit encoder and folds the bytes into
// counts.data_crc.
void write_archive_tracked(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream, MemberCounts& counts);

// Where the bit writer hands on the packed bytes of a member, in order.
class PackedOutput {
public:
    virtual ~PackedOutput() = default;
    virtual void write(const std::uint8_t* bytes, std::size_t count) = 0;
};

// Packed bytes encoded into an archive's text, as text_write_bytes does.
class TextPackedOutput final : public PackedOutput {
public:
    explicit TextPackedOutput(TextStream& stream) : stream_(stream) {}
    void write(const std::uint8_t* bytes, std::size_t count) override;

private:
    TextStream& stream_;
};

// Packed bytes appended to a vector in memory.
class MemoryPackedOutput final : public PackedOutput {
public:
    void write(const std::uint8_t* data, std::size_t count) override { bytes.insert(bytes.end(), data, data + count); }
    std::vector<std::uint8_t> bytes;
};

// Bit streams, most significant bit first.
//
// The writer: pending_byte is the byte being filled, pending_bits its free
// low positions (8 = empty). A completed byte is counted into
// counts.packed_size and kept in a buffer that goes to the output in
// chunks, when it is full and on flush; but only while packed_size <
// original_size at the moment the byte is completed: otherwise it is
// dropped and counts.incompressible is set.
class BitWriter {
public:
    void start(MemberCounts& counts, PackedOutput& out) {
        counts_ = &counts;
        out_ = &out;
        buffered_ = 0;
        pending_bits = 8;
        pending_byte = 0;
    }
    // Appends the n (0..16) low bits of value; bits above them must be zero.
    void write_bits(int n, std::uint16_t value) { write_wide_bits(n, value); }
    // Appends the n (0..WIDE_FIELD_BITS) low bits of value, bits above them
    // zero: the same bytes, in the same order through the same cap, and the
    // same state as write_bits of its parts one after the other.
    static constexpr int WIDE_FIELD_BITS = 48;
    void write_wide_bits(int n, std::uint64_t value);
    // Hands the buffered bytes to the output.
    void flush();

    std::uint16_t pending_byte = 0;
    std::int16_t pending_bits = 8;

private:
    static constexpr std::size_t BUFFER_BYTES = 4096;
    void emit_byte(unsigned byte);

    MemberCounts* counts_ = nullptr;
    PackedOutput* out_ = nullptr;
    std::size_t buffered_ = 0;
    std::array<std::uint8_t, BUFFER_BYTES> buffer_;
};
inline constexpr int WIDE_FIELD_BITS = BitWriter::WIDE_FIELD_BITS;

// Packed bytes the bit reader decoded from the text ahead of their use
// (text_decode_run), or made up itself past the text or the budget:
// bytes[0 .. end). While the text stream's run is active, its first
// run.taken() bytes are taken and these are its bytes; else they are
// stale.
struct DecodedRun {
    std::uint16_t end = 0;
    std::array<std::uint8_t, TEXT_READ_BLOCK> bytes;
};

// The reader's state between cursors: bit_window holds the next 16 bits
// (bit 15 first), pending_byte the last byte fetched and pending_bits its
// bits not yet moved into the window. The bytes come from a text stream, at
// most counts.packed_size more of them; zero bits after them. One bit
// reader at a time reads a stream's packed bytes: start() gives back a run
// that another left.
struct BitReader {
    std::uint16_t bit_window = 0;
    std::uint16_t pending_byte = 0;
    std::int16_t pending_bits = 0;
    DecodedRun run;

    void start(TextStream& in, MemberCounts& counts);

    // Drops the n (0..16) bits at the top of bit_window and moves as many
    // in at the bottom, fetching a byte whenever pending_byte runs out. The
    // byte-by-byte reference of BitCursor: the window arithmetic is 16-bit,
    // and a shift by 16 leaves 0.
    void advance_bits(int n, TextStream& in, MemberCounts& counts) {
        unsigned window = n >= 16 ? 0u : (static_cast<unsigned>(bit_window) << n) & 0xFFFFu;
        int bits = pending_bits;
        unsigned byte = pending_byte;
        while (n > bits) {
            n -= bits;
            window |= (byte << n) & 0xFFFFu;
            if (counts.packed_size != 0) {
                --counts.packed_size;
                byte = static_cast<unsigned>(text_get_byte(in)) & 0xFFu;
            } else {
                byte = 0;
            }
            bits = 8;
        }
        bits -= n;
        window |= byte >> bits;
        pending_bits = static_cast<std::int16_t>(bits);
        pending_byte = static_cast<std::uint16_t>(byte);
        bit_window = static_cast<std::uint16_t>(window);
    }

    // The next n (0..16) bits, first bit in bit n - 1; n = 0 gives 0.
    std::uint16_t read_bits(int n, TextStream& in, MemberCounts& counts) {
        const auto r = static_cast<std::uint16_t>(n == 0 ? 0u : bit_window >> (16 - n));
        advance_bits(n, in, counts);
        return r;
    }
};

// The bit reader for loops that decode many codes: the same bits, and the
// same bytes taken from the text stream, as advance_bits and read_bits, but
// from packed bytes decoded ahead of it in runs (text_decode_run, into the
// BitReader's DecodedRun) into a 64-bit buffer refilled up to eight bytes
// at a time. Taken from the BitReader and the counts on construction;
// save() puts them back as byte-by-byte fetching would have left them (the
// window, the pending byte, packed_size) and tells the text how many of the
// run's bytes are taken: the rest are left for the next cursor, or for the
// text to take back when anything else reads the stream. save() must be
// called before anything else reads the stream or the bit reader.
//
// bits_ holds count_ (at most 63) unconsumed bits from bit 63 down;
// fetching byte by byte would hold 16 + (count_ - 16) % 8 of them, so the
// whole bytes beyond those are given back on save. A new run is begun only when fewer
// than 16 bits are held, so those bytes always lie in the current run.
// Bits below count_ are either 0 or the stream's own next bits, so that
// refilling over them again changes nothing.
class BitCursor {
public:
    BitCursor(TextStream& in, BitReader& reader, MemberCounts& counts) : in_(&in), reader_(&reader), counts_(&counts) {
        const int pending = reader.pending_bits;
        bits_ = static_cast<std::uint64_t>(reader.bit_window) << 48;
        if (pending != 0) {
            bits_ |= static_cast<std::uint64_t>(reader.pending_byte & ((1u << pending) - 1)) << (48 - pending);
        }
        count_ = 16 + pending;
        const std::uint8_t* ahead = reader.run.bytes.data();
        budget_ = counts.packed_size;
        next_ = ahead;
        end_ = ahead;
        counted_ = false;
        if (in.run.active()) {
            next_ = ahead + in.run.taken();
            end_ = ahead + reader.run.end;
            budget_ -= static_cast<std::uint32_t>(end_ - next_);
            counted_ = true;
        }
    }

    void save() const {
        const int extra = (count_ - 16) >> 3;
        const int pending = count_ - 16 - 8 * extra;
        const std::uint8_t* taken_to = next_ - extra;
        reader_->bit_window = static_cast<std::uint16_t>(bits_ >> 48);
        reader_->pending_bits = static_cast<std::int16_t>(pending);
        reader_->pending_byte = static_cast<std::uint16_t>((bits_ >> (48 - pending)) & 0xFF);
        counts_->packed_size = budget_ + (counted_ ? static_cast<std::uint32_t>(end_ - taken_to) : 0u);
        DecodedRun& run = reader_->run;
        run.end = static_cast<std::uint16_t>(end_ - run.bytes.data());
        if (in_->run.active()) in_->run.set_taken(static_cast<std::uint16_t>(taken_to - run.bytes.data()));
    }

    // The next 16 bits, first in bit 15.
    unsigned window() const { return static_cast<unsigned>(bits_ >> 48); }
    // The next k (1..16) bits, first in bit k - 1.
    unsigned peek(int k) const { return static_cast<unsigned>(bits_ >> (64 - k)); }

    // At least 16 bits held after it; 56 or more while eight bytes of the
    // run are left.
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, next_, sizeof v);
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
            bits_ |= v >> count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
        } else {
            refill_slowly();
        }
    }

    // advance_bits(n), n 0..16.
    void advance(int n) {
        bits_ <<= n;
        count_ -= n;
        if (count_ < 16) refill();
    }

    // read_bits(n), n 0..16.
    unsigned read(int n) {
        const unsigned r = n == 0 ? 0u : window() >> (16 - n);
        advance(n);
        return r;
    }

private:
    void refill_slowly() {
        for (;;) {
            while (next_ != end_ && count_ < 56) {
                bits_ |= static_cast<std::uint64_t>(*next_++) << (56 - count_);
                count_ += 8;
            }
            if (count_ >= 16) return;
            next_run();
        }
    }

    // The next bytes of the packed stream: a run decoded from the text
    // within the budget; 255s when the text has ended first; 0s after the
    // budget, which count against nothing.
    void next_run() {
        constexpr std::uint16_t MADE_UP_RUN = 64;
        std::uint8_t* ahead = reader_->run.bytes.data();
        const std::uint16_t got = text_decode_run(*in_, ahead, budget_);
        if (got != 0) {
            budget_ -= got;
            counted_ = true;
            next_ = ahead;
            end_ = ahead + got;
            return;
        }
        const std::uint16_t n =
            budget_ != 0 && budget_ < MADE_UP_RUN ? static_cast<std::uint16_t>(budget_) : MADE_UP_RUN;
        std::memset(ahead, budget_ != 0 ? 0xFF : 0, n);
        counted_ = budget_ != 0;
        if (counted_) budget_ -= n;
        next_ = ahead;
        end_ = ahead + n;
    }

    TextStream* in_;
    BitReader* reader_;
    MemberCounts* counts_;
    std::uint64_t bits_;
    int count_;
    std::uint32_t budget_;  // packed bytes not yet in a run
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    bool counted_;  // the run's bytes count against the budget
};

}  // namespace jov
