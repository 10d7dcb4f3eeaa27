// Stream support: tracked block transfers, which keep original_size and
// data_crc, and the bit writer and reader of the packed stream.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "jov/common.h"
#include "jov/transport.h"

namespace jov {

// One block read from a plain stream; adds the bytes delivered to
// original_size and folds them into data_crc. Returns the number read.
std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// One block write to a plain stream; a short write ends the run with
// "Can't write". Folds the bytes into data_crc.
void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream);
// One block write to a plain stream, untracked; a short write ends the run
// with "Can't write".
void write_plain(const std::uint8_t* buffer, std::size_t count, std::FILE* stream);
// Folds the bytes into data_crc and moves them nowhere: checking a member,
// or a member's chunk that goes out later in a larger write_plain.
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

// The bit reader for loops that decode many codes: the same bits, and the
// same bytes taken from archive_in, as advance_bits and read_bits, but
// from packed bytes decoded ahead of it in runs (detail::decode_ahead)
// into a 64-bit buffer refilled up to eight bytes at a time. Taken from the
// globals on construction; save() puts the reader back as byte-by-byte
// fetching would have left it (the window, the pending byte, packed_size)
// and leaves the run's untaken bytes for the next cursor, or for the text
// to take back when anything else reads archive_in. save() must be called
// before anything else reads the stream or the bit reader.
//
// bits_ holds count_ (at most 63) unconsumed bits from bit 63 down;
// fetching byte by byte would hold 16 + (count_ - 16) % 8 of them, so the
// whole bytes beyond those are given back on save. A new run is begun only when fewer
// than 16 bits are held, so those bytes always lie in the current run.
// Bits below count_ are either 0 or the stream's own next bits, so that
// refilling over them again changes nothing.
class BitCursor {
public:
    BitCursor() {
        const int pending = pending_bits;
        bits_ = static_cast<std::uint64_t>(bit_window) << 48;
        if (pending != 0) bits_ |= static_cast<std::uint64_t>(pending_byte & ((1u << pending) - 1)) << (48 - pending);
        count_ = 16 + pending;
        const std::uint8_t* ahead = archive_in.ahead.data();
        budget_ = packed_size;
        next_ = ahead;
        end_ = ahead;
        counted_ = false;
        if (archive_in.run_active) {
            next_ = ahead + archive_in.ahead_next;
            end_ = ahead + archive_in.ahead_end;
            budget_ -= static_cast<std::uint32_t>(end_ - next_);
            counted_ = true;
        }
    }

    void save() const {
        const int extra = (count_ - 16) >> 3;
        const int pending = count_ - 16 - 8 * extra;
        const std::uint8_t* taken_to = next_ - extra;
        bit_window = static_cast<std::uint16_t>(bits_ >> 48);
        pending_bits = static_cast<std::int16_t>(pending);
        pending_byte = static_cast<std::uint16_t>((bits_ >> (48 - pending)) & 0xFF);
        packed_size = budget_ + (counted_ ? static_cast<std::uint32_t>(end_ - taken_to) : 0u);
        if (archive_in.run_active) {
            archive_in.ahead_next = static_cast<std::uint16_t>(taken_to - archive_in.ahead.data());
        } else {
            archive_in.ahead_next = 0;
            archive_in.ahead_end = 0;
        }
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
        std::uint8_t* ahead = archive_in.ahead.data();
        if (budget_ != 0) {
            const std::uint16_t got = detail::decode_ahead(archive_in, budget_);
            if (got != 0) {
                budget_ -= got;
                counted_ = true;
                next_ = ahead;
                end_ = ahead + got;
                return;
            }
        } else {
            detail::end_run(archive_in);
        }
        const std::uint16_t n = budget_ != 0 && budget_ < MADE_UP_RUN ? static_cast<std::uint16_t>(budget_) : MADE_UP_RUN;
        std::memset(ahead, budget_ != 0 ? 0xFF : 0, n);
        counted_ = budget_ != 0;
        if (counted_) budget_ -= n;
        next_ = ahead;
        end_ = ahead + n;
    }

    std::uint64_t bits_;
    int count_;
    std::uint32_t budget_;  // packed bytes not yet in a run
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    bool counted_;  // the run's bytes count against the budget
};

// The next n (0..16) bits, first bit in bit n - 1; n = 0 gives 0.
inline std::uint16_t read_bits(int n) {
    const auto r = static_cast<std::uint16_t>(n == 0 ? 0u : bit_window >> (16 - n));
    advance_bits(n);
    return r;
}

}  // namespace jov
