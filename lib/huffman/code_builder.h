// Length-limited canonical Huffman code construction, for the block writer
// and its tests.
#pragma once

#include <cstdint>
#include <functional>

#include "huffman/huffman.h"

namespace jov {

// freqs has 2n - 1 entries (n symbols, then room for the internal nodes,
// whose links go into trees). Returns the root (n or more) when two or more
// symbols occur, else the only symbol that occurs, or 0. Each step of the
// length-limit repair calls repaired, when it is set.
std::uint16_t build_huffman_code(std::uint16_t n, std::uint16_t* freqs, std::uint8_t* lengths, std::uint16_t* codes,
                                 CodeTrees& trees, const std::function<void()>& repaired = {});

}  // namespace jov
