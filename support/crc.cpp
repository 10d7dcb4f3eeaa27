// The CRC-16 table and the run's one fatal exit.
#include <cstdio>

#include "jov/common.h"

namespace jov {

std::array<std::uint16_t, 256> crc_table;

std::uint32_t original_size;
std::uint16_t incompressible;
std::uint32_t packed_size;
std::uint16_t data_crc;

void build_crc_table() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
        crc_table[i] = static_cast<std::uint16_t>(r);
    }
}

void fatal_error(const char* message, const char* name) {
    std::fprintf(stderr, "\n%s%s\n", message, name ? name : "");
    std::fflush(stderr);
    throw FatalError{};
}

}  // namespace jov
