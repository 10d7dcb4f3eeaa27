// Bit writer and bit reader of the packed stream. Fields are most
// significant bit first and fill each byte from its top bit down.
//
// Writer invariant: pending_bits (1..8) free positions remain at the low end
// of pending_byte; 8 means the byte is empty. A completed byte is counted
// and buffered only while packed_size < original_size (the packed-size
// cap); the buffer reaches the output in order, whole chunks at a time.
//
// Reader invariant: bit_window holds the next 16 bits of the stream and the
// low pending_bits (0..8) bits of pending_byte follow them. At most
// packed_size more bytes are fetched from the text; after them zero bits.
// BitCursor, which runs for every code, is inline in stream/stream.h.
#include "stream/stream.h"

#include <bit>
#include <cstring>

namespace jov {

void TextPackedOutput::write(const std::uint8_t* bytes, std::size_t count) {
    constexpr std::size_t CHUNK = 0x8000;
    while (count != 0) {
        const std::size_t n = count < CHUNK ? count : CHUNK;
        text_write_bytes(bytes, static_cast<std::uint16_t>(n), stream_);
        bytes += n;
        count -= n;
    }
}

inline void BitWriter::emit_byte(unsigned byte) {
    MemberCounts& counts = *counts_;
    if (counts.packed_size < counts.original_size) {
        ++counts.packed_size;
        buffer_[buffered_++] = static_cast<std::uint8_t>(byte);
        if (buffered_ == BUFFER_BYTES) flush();
    } else {
        counts.incompressible = true;
    }
}

void BitWriter::flush() {
    if (buffered_ != 0) out_->write(buffer_.data(), buffered_);
    buffered_ = 0;
}

// Short fields that leave the pending byte open take the first branch; the
// rest go through a 64-bit accumulator whose top byte is the pending byte,
// the field's bits right after its filled ones. Its complete bytes are
// stored together when the cap lets every one of them through and the
// buffer has room for eight; else they are emitted a byte at a time.
void BitWriter::write_wide_bits(int n, std::uint64_t value) {
    if (n < pending_bits) {
        pending_bits = static_cast<std::int16_t>(pending_bits - n);
        pending_byte = static_cast<std::uint16_t>(pending_byte | (value << pending_bits));
        return;
    }
    int total = 8 - pending_bits + n;  // 8..55 bits from the top of acc
    std::uint64_t acc = (static_cast<std::uint64_t>(pending_byte & 0xFF) << 56) | (value << (64 - total));
    const int complete = total >> 3;
    MemberCounts& counts = *counts_;
    // Byte i of them goes through while packed_size + i < original_size.
    if (std::uint64_t{counts.packed_size} + static_cast<unsigned>(complete) <= counts.original_size &&
        buffered_ + 8 <= BUFFER_BYTES) {
        std::uint64_t bytes = acc;
        if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
        std::memcpy(buffer_.data() + buffered_, &bytes, sizeof bytes);
        buffered_ += static_cast<std::size_t>(complete);
        counts.packed_size += static_cast<std::uint32_t>(complete);
        if (buffered_ + 8 > BUFFER_BYTES) flush();
        acc <<= 8 * complete;
        total -= 8 * complete;
    } else {
        do {
            emit_byte(static_cast<unsigned>(acc >> 56));
            acc <<= 8;
            total -= 8;
        } while (total >= 8);
    }
    pending_bits = static_cast<std::int16_t>(8 - total);
    pending_byte = static_cast<std::uint16_t>(acc >> 56);
}

void BitReader::start(TextStream& in, MemberCounts& counts) {
    detail::give_back_run(in);  // a run left by an earlier member
    pending_bits = 0;
    pending_byte = 0;
    bit_window = 0;
    advance_bits(16, in, counts);
}

}  // namespace jov
