// Decompression driver: rebuilds a packed member's bytes from the block
// reader's literals and matches, in chunks of up to COPY_CHUNK bytes.
//
// The caller's 8192-byte buffer is the sliding window: the byte at member
// offset x sits at index x mod 8192 until the call 8192 bytes later
// overwrites it. Every call but a member's last fills the whole buffer, so
// each call starts at member offset 0 mod 8192. A match that runs past the
// end of a call stays in copy_left/copy_from and is finished at indices
// 0, 1, ... of the next call.
#include <cassert>

#include "jov/huffman.h"
#include "jov/lz.h"

namespace jov {

namespace {

constexpr unsigned WINDOW_MASK = WINDOW_SIZE - 1;
// Literal/length symbols from this one up are matches of symbol - 253 bytes.
constexpr std::uint16_t FIRST_MATCH_SYMBOL = 256;
constexpr std::uint16_t MATCH_SYMBOL_BIAS = FIRST_MATCH_SYMBOL - MIN_MATCH;

// Bytes of the current match not yet produced (0: no match under way) and
// the window index the next of them is copied from.
std::uint16_t copy_left;
std::uint16_t copy_from;

}  // namespace

void decompress_start() {
    block_reader_start();
    copy_left = 0;
}

// REQUIRES: 1 <= n <= 8192; buffer holds 8192 bytes, as the previous call of
// this member left them.
void decompress_bytes(std::uint16_t n, std::uint8_t* buffer) {
    assert(n >= 1 && n <= WINDOW_SIZE);
    unsigned i = 0;
    unsigned left = copy_left;
    unsigned from = copy_from;
    for (;;) {
        // Bytes are copied one at a time, each read before the next is
        // written: a source that overlaps the output repeats what was just
        // produced, and a distance of 8191 reads each byte just before it
        // is overwritten.
        while (left != 0) {
            buffer[i] = buffer[from];
            from = (from + 1) & WINDOW_MASK;
            --left;
            if (++i == n) {
                copy_left = static_cast<std::uint16_t>(left);
                copy_from = static_cast<std::uint16_t>(from);
                return;
            }
        }
        std::uint16_t symbol;
        while ((symbol = decode_litlen_symbol()) < FIRST_MATCH_SYMBOL) {
            buffer[i] = static_cast<std::uint8_t>(symbol);
            if (++i == n) {
                copy_left = 0;
                return;
            }
        }
        left = symbol - MATCH_SYMBOL_BIAS;
        from = (i - decode_distance() - 1u) & WINDOW_MASK;
    }
}

}  // namespace jov
