// Bit writer and bit reader of the packed stream. Fields are most
// significant bit first and fill each byte from its top bit down.
//
// Writer invariant: pending_bits (1..8) free positions remain at the low end
// of pending_byte; 8 means the byte is empty. A completed byte is written
// only while packed_size < original_size (the packed-size cap).
//
// Reader invariant: bit_window holds the next 16 bits of the stream and the
// low pending_bits (0..8) bits of pending_byte follow them. At most
// packed_size more bytes are fetched from archive_in; after them zero bits.
// advance_bits and read_bits, which run for every code, are inline in
// jov/support.h.
#include "jov/support.h"

namespace jov {

std::uint16_t bit_window;
std::uint16_t pending_byte;
std::int16_t pending_bits;

namespace {
inline void emit_byte(unsigned byte) {
    if (packed_size < original_size) {
        text_put_byte(static_cast<int>(byte & 0xFF), archive_out);
        ++packed_size;
    } else {
        incompressible = 1;
    }
}
}  // namespace

void start_bit_writer() {
    pending_bits = 8;
    pending_byte = 0;
}

// Short fields that leave the pending byte open take the first branch; the
// rest go through a 64-bit accumulator whose top byte is the pending byte,
// the field's bits right after its filled ones, emitted a byte at a time from
// the top.
void write_wide_bits(int n, std::uint64_t value) {
    if (n < pending_bits) {
        pending_bits = static_cast<std::int16_t>(pending_bits - n);
        pending_byte = static_cast<std::uint16_t>(pending_byte | (value << pending_bits));
        return;
    }
    int total = 8 - pending_bits + n;  // 8..55 bits from the top of acc
    std::uint64_t acc = (static_cast<std::uint64_t>(pending_byte & 0xFF) << 56) | (value << (64 - total));
    do {
        emit_byte(static_cast<unsigned>(acc >> 56));
        acc <<= 8;
        total -= 8;
    } while (total >= 8);
    pending_bits = static_cast<std::int16_t>(8 - total);
    pending_byte = static_cast<std::uint16_t>(acc >> 56);
}

void write_bits(int n, std::uint16_t value) { write_wide_bits(n, value); }

void start_bit_reader() {
    detail::give_back_run(archive_in);  // a run left by an earlier member
    pending_bits = 0;
    pending_byte = 0;
    bit_window = 0;
    advance_bits(16);
}

}  // namespace jov
