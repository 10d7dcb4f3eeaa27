// Tracked transfers: the only places where member data is checksummed.
// Each folds the bytes it moves into data_crc; the read also counts them
// into original_size.
#include <cstdio>

#include "jov/support.h"

namespace jov {

namespace {
void fold_crc(const std::uint8_t* buffer, std::uint16_t count) { data_crc = crc_fold(data_crc, buffer, count); }
}  // namespace

std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream) {
    const auto r = static_cast<std::uint16_t>(std::fread(buffer, 1, count, stream));
    original_size += r;
    fold_crc(buffer, r);
    return r;
}

void write_plain(const std::uint8_t* buffer, std::size_t count, std::FILE* stream) {
    if (count == 0) return;
    if (std::fwrite(buffer, 1, count, stream) < count) fatal_error("Can't write", nullptr);
}

void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream) {
    write_plain(buffer, count, stream);
    fold_crc(buffer, count);
}

void fold_plain_tracked(const std::uint8_t* buffer, std::uint16_t count) { fold_crc(buffer, count); }

void write_archive_tracked(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    text_write_bytes(buffer, count, stream);
    fold_crc(buffer, count);
}

}  // namespace jov
