// Tracked transfers: the only places where member data is checksummed.
// Each folds the bytes it moves into the member's data_crc; the read also
// counts them into its original_size.
#include <cstdio>

#include "stream/stream.h"

namespace jov {

namespace {
void fold_crc(const std::uint8_t* buffer, std::uint16_t count, MemberCounts& counts) {
    counts.data_crc = crc_fold(counts.data_crc, buffer, count);
}
}  // namespace

std::uint16_t read_plain_tracked(std::uint8_t* buffer, std::uint16_t count, std::FILE* stream, MemberCounts& counts) {
    const auto r = static_cast<std::uint16_t>(std::fread(buffer, 1, count, stream));
    counts.original_size += r;
    fold_crc(buffer, r, counts);
    return r;
}

void write_plain(const std::uint8_t* buffer, std::size_t count, std::FILE* stream) {
    if (count == 0) return;
    if (std::fwrite(buffer, 1, count, stream) < count) fatal_error("Can't write", nullptr);
}

void write_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, std::FILE* stream, MemberCounts& counts) {
    write_plain(buffer, count, stream);
    fold_crc(buffer, count, counts);
}

void fold_plain_tracked(const std::uint8_t* buffer, std::uint16_t count, MemberCounts& counts) {
    fold_crc(buffer, count, counts);
}

void write_archive_tracked(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream, MemberCounts& counts) {
    text_write_bytes(buffer, count, stream);
    fold_crc(buffer, count, counts);
}

}  // namespace jov
