// The sliding-window match finder of the compressor, for the compressor and
// its tests (see match_finder.cpp for the dictionary and its invariants).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "format/format.h"
#include "lz/lz.h"

namespace jov {

// Node numbers: 1..8191 branch nodes, 8192 + c the root of byte c
// (dict_depth, dict_fanout, dict_recent), 8192..16383 the leaf of the
// position with that slot (dict_parent, chain_fwd, chain_back). chain_fwd
// from 16384 on holds the child chain heads, 1 << DICT_CHAIN_HEAD_BITS of
// them, one for each node and byte (shared between nodes).
inline constexpr std::uint16_t RECENT_PENDING = 0x8000;
inline constexpr int DICT_ROOT_ENTRIES = WINDOW_SIZE + 256;  // branch nodes, roots
inline constexpr int DICT_NODE_ENTRIES = 2 * WINDOW_SIZE;    // branch nodes, leaves
inline constexpr int DICT_CHAIN_HEAD_BITS = 15;
inline constexpr int DICT_CHAIN_ENTRIES = DICT_NODE_ENTRIES + (1 << DICT_CHAIN_HEAD_BITS);  // and chain heads

// The window and the dictionary, in one object that the compressor keeps on
// the heap: every table lies at a fixed offset from the object, so the
// compiler addresses them all off one pointer. text_window is zero-filled
// when the object is made; each member then leaves its bytes in it for the
// next (see Compressor::window).
//
// The object is an aggregate of plain tables, so zero-filled storage (the
// compressor's calloc) holds one whose tables are all zero; dirty_slots
// then says that nothing has to be cleared (see reset_dictionary). An
// object made otherwise starts with every table to be cleared.
struct MatchFinder {
    std::array<std::uint8_t, TEXT_WINDOW_BYTES> text_window{};
    std::int16_t scan_pos = 0;
    std::int16_t found_len = 0;
    std::int16_t found_pos = 0;
    std::int16_t bytes_ahead = 0;
    // The head of the list of branch nodes given back, 0 when it is empty;
    // fresh_node the highest branch node taken since the last reset (nodes
    // above it are taken in order once the list is empty).
    std::uint16_t spare_node = 0;
    std::uint16_t fresh_node = 0;
    // The leaves from FIRST_LEAF on that may be in the tree, counted: what
    // reset_dictionary clears besides the branch nodes up to fresh_node.
    // WINDOW_SIZE (every table) unless compress counted them.
    std::uint16_t dirty_slots = WINDOW_SIZE;
    std::uint32_t window_moves = 0;  // moves of the window during the member

    // What advance_position reads from, counts into and marks on while a
    // member is packed.
    std::FILE* source = nullptr;
    MemberCounts* counts = nullptr;
    const std::function<void()>* mark = nullptr;
    // Without a source, the moves of the window take the input from memory
    // instead, feed_next up to feed_end, uncounted and unmarked (the
    // finders of the parallel search, see parallel_finder.h).
    const std::uint8_t* feed_next = nullptr;
    const std::uint8_t* feed_end = nullptr;

    std::array<std::uint8_t, DICT_ROOT_ENTRIES> dict_depth;
    std::array<std::uint8_t, DICT_ROOT_ENTRIES> dict_fanout;
    std::array<std::uint16_t, DICT_ROOT_ENTRIES> dict_recent;
    std::array<std::uint16_t, DICT_NODE_ENTRIES> dict_parent;
    std::array<std::uint16_t, DICT_CHAIN_ENTRIES> chain_fwd;
    std::array<std::uint16_t, DICT_NODE_ENTRIES> chain_back;

    void reset_dictionary();
    void insert_position();
    void remove_oldest();
    void advance_position();

    // The child of node n whose strings continue with byte c at offset
    // dict_depth[n], or 0.
    std::uint16_t find_child(std::uint16_t n, std::uint8_t c);

private:
    int window_form(int v) const { return v < scan_pos ? v : v - WINDOW_SIZE; }
    void move_window();
    void link_child(int q, int c, int r);
    void take_chain_place(int node, int old);
    void unlink_from_chain(int node);
    void split_edge(int old);
};

}  // namespace jov
