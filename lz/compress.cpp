// Compression driver: turns source_file into the literals and matches of
// one packed member and hands them to the block writer.
//
// The choice is greedy with a look-ahead of one position: the match found
// at a position is coded only when the next position's match is not longer
// (equal lengths favour the earlier position). found_len is clamped to the
// input that remains right after the first insertion, after the look-ahead
// advance and after the run of advances that passes over a coded match, and
// nowhere else: the clamped value is also the hint the next insertion
// starts from, so the places of the clamps decide later matches too.
//
// The caller has opened source_file at its start, set original_size,
// packed_size and data_crc to 0 and cleared incompressible. Once the bit
// writer sets incompressible no further symbol is passed, but the advances
// of a match already passed are completed (reading and dotting as usual).
#include <cstdio>

#include "jov/huffman.h"
#include "jov/lz.h"
#include "jov/support.h"

namespace jov {

namespace {

constexpr std::uint16_t FIRST_FILL_BYTES = WINDOW_SIZE + MAX_MATCH;  // 8448
constexpr int MATCH_SYMBOL_BASE = 253;                                // length + 253 = symbol
constexpr int DISTANCE_MASK = WINDOW_SIZE - 1;

inline void clamp_found_len() {
    if (found_len > bytes_ahead) found_len = bytes_ahead;
}

}  // namespace

void compress_member() {
    alloc_dictionary();
    reset_dictionary();
    block_writer_start();

    bytes_ahead = static_cast<std::int16_t>(read_plain_tracked(text_window + WINDOW_SIZE, FIRST_FILL_BYTES, source_file));
    std::fputc('.', stderr);

    found_len = 0;  // no hint: the first search starts at the root
    scan_pos = static_cast<std::int16_t>(WINDOW_SIZE);
    insert_position();
    clamp_found_len();

    while (bytes_ahead > 0 && incompressible == 0) {
        // The held match belongs to the position being coded, scan_pos.
        const int held_len = found_len;
        const int held_pos = found_pos;
        advance_position();
        clamp_found_len();
        if (found_len > held_len || held_len < MIN_MATCH) {
            emit_symbol(text_window[scan_pos - 1], 0);
            continue;
        }
        // The match begins at scan_pos - 1; masking takes the offset minus
        // one modulo 8192, which also cancels a move of the text.
        emit_symbol(static_cast<std::uint16_t>(held_len + MATCH_SYMBOL_BASE),
                    static_cast<std::uint16_t>((scan_pos - held_pos - 2) & DISTANCE_MASK));
        for (int i = 1; i < held_len; ++i) advance_position();
        clamp_found_len();
    }

    block_writer_finish();
}

}  // namespace jov
