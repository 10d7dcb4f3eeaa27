// The decompressor: rebuilds a packed member's bytes from the block
// reader's literals and matches, in chunks of up to COPY_CHUNK bytes.
//
// The caller's 8192-byte buffer is the sliding window: the byte at member
// offset x sits at index x mod 8192 until the call 8192 bytes later
// overwrites it. Every call but a member's last fills the whole buffer, so
// each call starts at member offset 0 mod 8192. A match that runs past the
// end of a call stays in copy_left_/copy_from_ and is finished at indices
// 0, 1, ... of the next call.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "huffman/huffman.h"
#include "lz/lz.h"

namespace jov {

namespace {

constexpr unsigned COPY_STEP = 8;

template <unsigned N>
inline void copy_bytes(std::uint8_t* out, const std::uint8_t* in) {
    std::uint8_t step[N];
    std::memcpy(step, in, N);
    std::memcpy(out, step, N);
}

// Copies count bytes from index from to index i, both runs inside the
// buffer, with the result of copying one byte at a time, each read before
// the next is written. Nothing beyond the count is written, since later
// matches may still read the old bytes there.
//
// With source and target at least N bytes apart, a step loads N bytes
// before storing them and reads only bytes that are already final: those
// below the target were written by earlier steps, those above it are not
// written before they are read. The last step may start inside the one
// before it; it then writes some bytes a second time with the same values.
// Closer runs repeat a short pattern and go byte by byte (one byte back is
// a fill).
inline void copy_run(std::uint8_t* buffer, unsigned i, unsigned from, unsigned count) {
    std::uint8_t* out = buffer + i;
    const std::uint8_t* in = buffer + from;
    const unsigned gap = from < i ? i - from : from - i;
    if (gap >= COPY_STEP && count >= COPY_STEP) {
        unsigned k = 0;
        for (; k + COPY_STEP <= count; k += COPY_STEP) copy_bytes<COPY_STEP>(out + k, in + k);
        if (k != count) copy_bytes<COPY_STEP>(out + count - COPY_STEP, in + count - COPY_STEP);
        return;
    }
    constexpr unsigned HALF_STEP = COPY_STEP / 2;
    if (gap >= HALF_STEP && count >= HALF_STEP && count < COPY_STEP) {
        copy_bytes<HALF_STEP>(out, in);
        copy_bytes<HALF_STEP>(out + count - HALF_STEP, in + count - HALF_STEP);
        return;
    }
    if (from + 1 == i) {
        std::memset(out, *in, count);
        return;
    }
    for (unsigned k = 0; k < count; ++k) out[k] = in[k];
}

}  // namespace

void Decompressor::start(TextStream& in, MemberCounts& counts) {
    in_ = &in;
    counts_ = &counts;
    reader_.start(in, counts);
    copy_left_ = 0;
    produced_ = 0;
    reached_before_start_ = false;
}

// REQUIRES: 1 <= n <= 8192; buffer holds 8192 bytes, as the previous call of
// this member left them.
void Decompressor::bytes(std::uint16_t n, std::uint8_t* buffer) {
    assert(n >= 1 && n <= WINDOW_SIZE);
    unsigned i = 0;
    // The member offset of index 0, held at WINDOW_SIZE from the second
    // call on, where no distance reaches before the member's start.
    const unsigned start = produced_;
    produced_ = std::min<unsigned>(start + n, WINDOW_SIZE);
    bool reached = false;
    unsigned left = copy_left_;
    unsigned from = copy_from_;
    BlockReader& reader = reader_;
    BitCursor bits(*in_, reader.bit_reader, *counts_);
    std::uint16_t symbols_left = reader.block_symbols_left;  // in a local: stores into buffer may alias the member
    for (;;) {
        // The copy gives what copying one byte at a time would: a source
        // that overlaps the output repeats what was just produced, and a
        // distance of 8191 reads each byte just before it is overwritten.
        // It goes in runs that neither wrap the source around the window
        // nor pass the end of the call.
        while (left != 0) {
            const unsigned run = std::min({left, n - i, WINDOW_SIZE - from});
            copy_run(buffer, i, from, run);
            from = (from + run) & WINDOW_MASK;
            left -= run;
            i += run;
            if (i == n) {
                copy_left_ = static_cast<std::uint16_t>(left);
                copy_from_ = static_cast<std::uint16_t>(from);
                reader.block_symbols_left = symbols_left;
                bits.save();
                reached_before_start_ = reached_before_start_ || reached;
                return;
            }
        }
        std::uint16_t symbol;
        // One refill per symbol: it then holds 56 bits or more, enough for
        // the symbol's code, a distance code and its extra bits, so the
        // checks in advance are rarely taken.
        while ((bits.refill(), symbol = reader.decode_litlen_symbol(bits, symbols_left)) < FIRST_MATCH_SYMBOL) {
            buffer[i] = static_cast<std::uint8_t>(symbol);
            if (++i == n) {
                copy_left_ = 0;
                reader.block_symbols_left = symbols_left;
                bits.save();
                reached_before_start_ = reached_before_start_ || reached;
                return;
            }
        }
        left = match_length(symbol);
        const unsigned distance = reader.decode_distance(bits);
        reached = reached || distance >= start + i;  // the byte copied first lies before offset 0
        from = (i - distance - 1u) & WINDOW_MASK;
    }
}

}  // namespace jov
