// Member headers and whole-member transfer.
//
// A member is a header followed by its packed data. Header layout in the
// archive byte stream (little-endian; n = name length; image offsets are
// offsets in header_image, which starts after the size and checksum bytes):
//
//   stream  image  size  field
//        0      -     1  header size: n + 25, the bytes from the method on
//        1      -     1  checksum: sum of the image bytes modulo 256
//        2      0     5  method "-lh5-" or "-lh0-"
//        7      5     4  packed size (includes any extended headers)
//       11      9     4  original size
//       15     13     4  time stamp (0)
//       19     17     1  attribute (0x20)
//       20     18     1  header level (1)
//       21     19     1  name length n
//       22     20     n  name, no terminator
//   22 + n 20 + n     2  CRC-16 of the plain data
//   24 + n 22 + n     1  operating system (0x20)
//   25 + n 23 + n     2  size of the next extended header
//
// Every header byte is written with its shift forced, so a header always
// takes two characters per byte and can be rewritten in place. A size byte
// of 0 (the end marker) or 255 (also what the end of the text reads as)
// ends the member list.
#include <algorithm>
#include <cstdio>

#include "jov/driver.h"
#include "jov/transport.h"

namespace jov {

std::array<std::uint8_t, HEADER_IMAGE_SIZE> header_image;
std::uint8_t header_size;
std::uint16_t header_crc;
std::array<std::uint8_t, COPY_CHUNK> copy_buffer;
MemberCounts member_counts;

namespace {
// The image byte that the name's terminator replaced, and where: in a header
// whose name fills the space before the data CRC it is the CRC's first byte,
// which writing the header restores anyway; with a shorter name length it is
// a byte of the header that only copying puts back.
int terminator_offset = NAME_OFFSET;
std::uint8_t terminator_byte;
}  // namespace

void header_put_field(int offset, int count, std::uint32_t value) {
    for (int i = 0; i < count; ++i) {
        header_image[static_cast<std::size_t>(offset + i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint32_t header_get_field(int offset, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | header_image[static_cast<std::size_t>(offset + i)];
    }
    return value;
}

std::uint8_t header_checksum() {
    unsigned sum = 0;
    for (int i = 0; i < header_size; ++i) sum += header_image[static_cast<std::size_t>(i)];
    return static_cast<std::uint8_t>(sum);
}

int read_member_header() {
    const int size_byte = text_get_byte(archive_in);
    // A read error is not the end of the text: an archive written from what
    // was read before it would lose every member after it.
    if (size_byte < 0 && std::ferror(archive_in.file)) fatal_error("Can't read", nullptr);
    header_size = static_cast<std::uint8_t>(size_byte);
    if (header_size == 0 || header_size == 255) return 0;
    const auto checksum = static_cast<std::uint8_t>(text_get_byte(archive_in));
    text_read_bytes(header_image.data(), header_size, archive_in);
    if (header_checksum() != checksum) fatal_error("Header sum error", nullptr);
    // The name, its CRC and the three closing bytes must fit the header.
    const int name_length = header_image[19];
    if (name_length > header_size - 25) fatal_error("Bad header", nullptr);
    member_counts.packed_size = header_get_field(5, 4);
    member_counts.original_size = header_get_field(9, 4);
    header_crc = static_cast<std::uint16_t>(header_get_field(header_size - 5, 2));
    terminator_offset = NAME_OFFSET + name_length;
    terminator_byte = header_image[static_cast<std::size_t>(terminator_offset)];
    header_image[static_cast<std::size_t>(terminator_offset)] = 0;
    return 1;
}

void write_member_header() {
    text_put_byte_forced(header_size, archive_out);
    header_put_field(header_size - 5, 2, header_crc);
    text_put_byte_forced(header_checksum(), archive_out);
    text_write_bytes_forced(header_image.data(), header_size, archive_out);
}

void skip_member() {
    std::uint32_t left = member_counts.packed_size;
    while (left != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, 0xFFFF));
        if (text_skip_codes(archive_in, n) != 0) return;  // the next header read meets the end
        left -= n;
    }
}

void copy_member() {
    header_image[static_cast<std::size_t>(terminator_offset)] = terminator_byte;
    write_member_header();
    while (member_counts.packed_size != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(member_counts.packed_size, COPY_CHUNK));
        text_read_bytes(copy_buffer.data(), n, archive_in);
        // A member cut short by the end of the text or by a read error would
        // be copied with filler bytes; refuse to write such an archive.
        if (text_ended(archive_in) || std::ferror(archive_in.file)) fatal_error("Can't read", nullptr);
        text_write_bytes(copy_buffer.data(), n, archive_out);
        member_counts.packed_size -= n;
    }
}

}  // namespace jov
