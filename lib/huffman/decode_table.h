// Decode tables of the block reader, for the reader and its tests.
#pragma once

#include <cstdint>

#include "huffman/huffman.h"

namespace jov {

// Fills lookup_table (2^lookup_bits entries) and the overflow trees in trees
// from n code lengths; "Bad table" unless they form a complete code.
void build_decode_table(std::uint16_t symbol_count, const std::uint8_t* lengths, int lookup_bits,
                        std::uint16_t* lookup_table, CodeTrees& trees);

}  // namespace jov
