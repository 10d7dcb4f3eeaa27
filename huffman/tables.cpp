// Tables shared by the block writer and the block reader. A run writes or
// reads one member at a time, so the two never use them at once.
#include "jov/huffman.h"

namespace jov {

std::array<std::uint16_t, LITLEN_NODES> child_zero;
std::array<std::uint16_t, LITLEN_NODES> child_one;
std::array<std::uint8_t, LITLEN_SYMBOLS> litlen_lengths;
std::array<std::uint8_t, LENCODE_SYMBOLS> small_lengths;
std::array<std::uint16_t, LENCODE_SYMBOLS> small_codes;
std::array<std::uint16_t, 1u << SMALL_LOOKUP_BITS> small_lookup;

}  // namespace jov
