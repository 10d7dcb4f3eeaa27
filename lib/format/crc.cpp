// The CRC-16 tables and the run's one fatal exit.
#include <bit>
#include <cstdio>
#include <cstring>

#include "format/format.h"

namespace jov {

namespace {

// Row k, entry b: the CRC register after folding byte b followed by k zero
// bytes into a zero register. Row 0 is CRC_TABLE; folding sixteen bytes at
// once takes byte j of the group through row 15 - j, so that the sixteen
// loads of a group depend on the register only through its first two.
constexpr int CRC_SLICES = 16;
constexpr auto CRC_SLICE_TABLES = [] {
    std::array<std::array<std::uint16_t, 256>, CRC_SLICES> rows{};
    rows[0] = CRC_TABLE;
    for (int k = 1; k < CRC_SLICES; ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned prev = rows[k - 1][i];
            rows[k][i] = static_cast<std::uint16_t>(rows[0][prev & 0xFF] ^ (prev >> 8));
        }
    }
    return rows;
}();

// The eight bytes of v, byte j (from the low end) through row top - j.
template <int TOP>
inline std::uint32_t fold_eight(std::uint64_t v) {
    const auto& t = CRC_SLICE_TABLES;
    return t[TOP][v & 0xFF] ^ t[TOP - 1][(v >> 8) & 0xFF] ^ t[TOP - 2][(v >> 16) & 0xFF] ^
           t[TOP - 3][(v >> 24) & 0xFF] ^ t[TOP - 4][(v >> 32) & 0xFF] ^ t[TOP - 5][(v >> 40) & 0xFF] ^
           t[TOP - 6][(v >> 48) & 0xFF] ^ t[TOP - 7][v >> 56];
}

inline std::uint64_t load_little_endian(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

std::uint16_t crc_fold(std::uint16_t crc, const std::uint8_t* buffer, std::size_t count) {
    std::uint32_t r = crc;
    for (; count >= 16; count -= 16, buffer += 16) {
        r = fold_eight<15>(load_little_endian(buffer) ^ r) ^ fold_eight<7>(load_little_endian(buffer + 8));
    }
    if (count >= 8) {
        r = fold_eight<7>(load_little_endian(buffer) ^ r);
        count -= 8;
        buffer += 8;
    }
    const auto& t = CRC_SLICE_TABLES[0];
    for (; count != 0; --count) r = t[(r ^ *buffer++) & 0xFF] ^ (r >> 8);
    return static_cast<std::uint16_t>(r);
}

void fatal_error(const char* message, const char* name) {
    std::string text = message;
    if (name != nullptr) text += name;
    throw FatalError(text);
}

std::string system_message(const std::string& start, const std::string& name, int error) {
    std::string text = start;
    if (!name.empty()) text += " " + name;
    if (error != 0) {
        const char* reason = std::strerror(error);
        text += ": ";
        text += reason != nullptr ? reason : "Unknown error";
    }
    return text;
}

SystemError::SystemError(const std::string& start, const std::string& name, int error)
    : Error(system_message(start, name, error)), start_(start), name_(name), error_(error) {}

void fatal_system_error(const char* start, const std::string& name, int error) {
    throw SystemError(start, name, error);
}

}  // namespace jov
