// The dictionary coder: the sliding-window match finder, the compression
// driver that turns a file into literals and matches, and the decompression
// driver that rebuilds the bytes from them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jov/common.h"

namespace jov {

// The plain file being added; opened and closed by the adding step.
extern std::FILE* source_file;

inline constexpr int TEXT_WINDOW_BYTES = 2 * WINDOW_SIZE + MAX_MATCH;  // 16,640

// Match finder state. text_window is zero-filled when first allocated.
extern std::uint8_t* text_window;
extern std::int16_t scan_pos;
extern std::int16_t found_len;
extern std::int16_t found_pos;
extern std::int16_t bytes_ahead;

void alloc_dictionary();
void reset_dictionary();
void insert_position();
void remove_oldest();
void advance_position();

// Packs source_file into archive_out as one "-lh5-" stream.
void compress_member();

// Rebuilds a packed member's bytes in chunks; buffer is the 8192-byte window.
void decompress_start();
void decompress_bytes(std::uint16_t n, std::uint8_t* buffer);

}  // namespace jov
