// The dictionary coder: the sliding-window match finder, the compression
// driver that turns a file into literals and matches, and the decompression
// driver that rebuilds the bytes from them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "jov/common.h"

namespace jov {

// The plain file being added; opened and closed by the adding step.
extern std::FILE* source_file;

inline constexpr int TEXT_WINDOW_BYTES = 2 * WINDOW_SIZE + MAX_MATCH;  // 16,640

// Match finder state. text_window is zero-filled at the start of the run.
extern std::array<std::uint8_t, TEXT_WINDOW_BYTES> text_window_table;
inline constexpr std::uint8_t* text_window = text_window_table.data();
extern std::int16_t scan_pos;
extern std::int16_t found_len;
extern std::int16_t found_pos;
extern std::int16_t bytes_ahead;

void alloc_dictionary();
void reset_dictionary();
void insert_position();
void remove_oldest();
void advance_position();

// The dictionary's tables, exposed for inspection by tests. Node numbers:
// 1..8191 branch nodes, 8192 + c the root of byte c (dict_depth, dict_fanout,
// dict_recent), 8192..16383 the leaf of the position with that slot
// (dict_parent, chain_fwd, chain_back). chain_fwd from 16384 on holds the
// child chain heads, 1 << DICT_CHAIN_HEAD_BITS of them, one for each node and
// byte (shared between nodes).
//
// The tables are static, and the names below are constant pointers to them,
// so that the compiler addresses them directly: no pointer to reload after
// each byte stored into another table.
inline constexpr std::uint16_t RECENT_PENDING = 0x8000;
inline constexpr int DICT_ROOT_ENTRIES = WINDOW_SIZE + 256;                               // branch nodes, roots
inline constexpr int DICT_NODE_ENTRIES = 2 * WINDOW_SIZE;                                 // branch nodes, leaves
inline constexpr int DICT_CHAIN_HEAD_BITS = 15;
inline constexpr int DICT_CHAIN_ENTRIES = DICT_NODE_ENTRIES + (1 << DICT_CHAIN_HEAD_BITS);  // and chain heads
extern std::array<std::uint8_t, DICT_ROOT_ENTRIES> dict_depth_table;
extern std::array<std::uint8_t, DICT_ROOT_ENTRIES> dict_fanout_table;
extern std::array<std::uint16_t, DICT_ROOT_ENTRIES> dict_recent_table;
extern std::array<std::uint16_t, DICT_NODE_ENTRIES> dict_parent_table;
extern std::array<std::uint16_t, DICT_CHAIN_ENTRIES> chain_fwd_table;
extern std::array<std::uint16_t, DICT_NODE_ENTRIES> chain_back_table;
inline constexpr std::uint8_t* dict_depth = dict_depth_table.data();
inline constexpr std::uint8_t* dict_fanout = dict_fanout_table.data();
inline constexpr std::uint16_t* dict_recent = dict_recent_table.data();
inline constexpr std::uint16_t* dict_parent = dict_parent_table.data();
inline constexpr std::uint16_t* chain_fwd = chain_fwd_table.data();
inline constexpr std::uint16_t* chain_back = chain_back_table.data();
extern std::uint16_t spare_node;

// The child of node n whose strings continue with byte c at offset
// dict_depth[n], or 0.
std::uint16_t find_child(std::uint16_t n, std::uint8_t c);

// Packs source_file into archive_out as one "-lh5-" stream.
void compress_member();

// Rebuilds a packed member's bytes in chunks; buffer is the 8192-byte window.
void decompress_start();
void decompress_bytes(std::uint16_t n, std::uint8_t* buffer);

}  // namespace jov
