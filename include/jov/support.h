// Stream support: tracked block transfers, which keep original_size and
// data_crc, and the bit writer and reader of the packed stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jov/common.h"
#include "jov/transport.h"

namespace jov {

// One block read from a plain stream; adds the bytes delivered to
// original_size and folds them into data_crc. Returns the number read.
std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// One block write to a plain stream; a short write ends the run with
// "Can't write". Folds the bytes into data_crc.
void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// Folds the bytes into data_crc and moves them nowhere: checking a member.
void fold_plain_tracked(const std::uint8_t* buffer, std::uint16_t count);
// Writes through the seven-bit encoder and folds the bytes into data_crc.
void write_archive_tracked(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);

// Bit streams, most significant bit first. Writer: pending_byte is the byte
// being filled, pending_bits its free low positions (8 = empty). Reader:
// bit_window holds the next 16 bits (bit 15 first), pending_byte the last
// byte fetched and pending_bits its bits not yet moved into the window.
extern std::uint16_t bit_window;
extern std::uint16_t pending_byte;
extern std::int16_t pending_bits;

void start_bit_writer();
// Appends the n (0..16) low bits of value; bits above them must be zero.
// A completed byte goes to archive_out only while packed_size < original_size;
// otherwise it is dropped and incompressible is set.
void write_bits(int n, std::uint16_t value);
// Appends the n (0..WIDE_FIELD_BITS) low bits of value, bits above them
// zero: the same bytes, in the same order through the same cap, and the same
// state as write_bits of its parts one after the other.
inline constexpr int WIDE_FIELD_BITS = 48;
void write_wide_bits(int n, std::uint64_t value);

// Fetches from archive_in at most packed_size bytes; zero bits after them.
void start_bit_reader();

// Drops the n (0..16) bits at the top of bit_window and moves as many in at
// the bottom, fetching a byte whenever pending_byte runs out. Inline: the
// block reader calls it for every code. The window arithmetic is 16-bit;
// a shift by 16 leaves 0.
inline void advance_bits(int n) {
    unsigned window = n >= 16 ? 0u : (static_cast<unsigned>(bit_window) << n) & 0xFFFFu;
    int bits = pending_bits;
    unsigned byte = pending_byte;
    while (n > bits) {
        n -= bits;
        window |= (byte << n) & 0xFFFFu;
        if (packed_size != 0) {
            --packed_size;
            byte = static_cast<unsigned>(text_get_byte(archive_in)) & 0xFFu;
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

// The bit reader's state and archive_in's read position in locals, for a
// loop that decodes many codes: it fetches exactly the bytes, at exactly
// the points, that advance_bits would, but keeps the window, the budget and
// the text position in registers instead of reloading them around every
// byte stored in between. Taken from the globals on construction; save()
// puts them back, and must be called before anything else reads the
// stream or the bit reader.
//
// bits holds the unconsumed fetched bits from bit 31 down (bit_window on
// top, then the pending bits), count how many (16 or more after each step).
class BitCursor {
public:
    BitCursor() {
        const int pending = pending_bits;
        bits_ = static_cast<std::uint32_t>(bit_window) << 16;
        if (pending != 0) bits_ |= (pending_byte & ((1u << pending) - 1)) << (16 - pending);
        count_ = 16 + pending;
        budget_ = packed_size;
        next_ = archive_in.read_next;
        end_ = archive_in.read_end;
        shift_ = archive_in.shift;
        offset_ = detail::decode_offset(shift_);
    }

    void save() const {
        const int pending = count_ - 16;
        bit_window = static_cast<std::uint16_t>(bits_ >> 16);
        pending_bits = static_cast<std::int16_t>(pending);
        pending_byte = static_cast<std::uint16_t>((bits_ >> (16 - pending)) & 0xFF);
        packed_size = budget_;
        archive_in.read_next = next_;
        archive_in.read_end = end_;
        archive_in.shift = shift_;
    }

    // The next 16 bits, first in bit 15.
    unsigned window() const { return bits_ >> 16; }

    // advance_bits(n), n 0..16.
    void advance(int n) {
        bits_ <<= n;
        count_ -= n;
        while (count_ < 16) {
            bits_ |= fetch_byte() << (24 - count_);
            count_ += 8;
        }
    }

    // read_bits(n), n 0..16.
    unsigned read(int n) {
        const unsigned r = n == 0 ? 0u : window() >> (16 - n);
        advance(n);
        return r;
    }

private:
    // The next packed byte: within the budget, the next byte of archive_in
    // (255 past the end of its text), else 0.
    std::uint32_t fetch_byte() {
        if (budget_ == 0) return 0;
        --budget_;
        for (;;) {
            if (next_ == end_ && !refill()) return 0xFF;
            const unsigned c = static_cast<unsigned char>(archive_in.text[next_++]);
            if (detail::is_code_character(c)) return static_cast<std::uint32_t>(static_cast<int>(c) + offset_) & 0xFF;
            if (detail::is_shift_character(c)) {
                shift_ = static_cast<std::uint8_t>(c - 33);
                offset_ = detail::decode_offset(shift_);
            }
        }
    }

    bool refill() {
        archive_in.shift = shift_;
        const bool got = detail::refill_text(archive_in);
        next_ = archive_in.read_next;
        end_ = archive_in.read_end;
        return got;
    }

    std::uint32_t bits_;
    int count_;
    std::uint32_t budget_;
    std::uint16_t next_;
    std::uint16_t end_;
    std::uint8_t shift_;
    int offset_;
};

// The next n (0..16) bits, first bit in bit n - 1; n = 0 gives 0.
inline std::uint16_t read_bits(int n) {
    const auto r = static_cast<std::uint16_t>(n == 0 ? 0u : bit_window >> (16 - n));
    advance_bits(n);
    return r;
}

}  // namespace jov
