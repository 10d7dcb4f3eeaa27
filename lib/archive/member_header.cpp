// Member headers and whole-member transfer.
//
// A member is a header followed by its packed data. Header layout in the
// archive byte stream (little-endian; n = name length; image offsets are
// offsets in the header image, which starts after the size and checksum bytes):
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

#include "archive/archive.h"
#include "lz/lz.h"
#include "text/text_stream.h"

namespace jov {

void MemberHeader::put_field(int offset, int count, std::uint32_t value) {
    for (int i = 0; i < count; ++i) {
        image[static_cast<std::size_t>(offset + i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint32_t MemberHeader::get_field(int offset, int count) const {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | image[static_cast<std::size_t>(offset + i)];
    }
    return value;
}

std::uint8_t MemberHeader::checksum() const {
    unsigned sum = 0;
    for (int i = 0; i < size; ++i) sum += image[static_cast<std::size_t>(i)];
    return static_cast<std::uint8_t>(sum);
}

int read_member_header(TextStream& in, MemberHeader& header, MemberCounts& counts) {
    const int size_byte = text_get_byte(in);
    // A read error is not the end of the text: an archive written from what
    // was read before it would lose every member after it.
    if (size_byte < 0 && std::ferror(in.file)) fatal_error("Can't read", nullptr);
    header.size = static_cast<std::uint8_t>(size_byte);
    if (header.size == 0 || header.size == 255) return 0;
    const auto checksum = static_cast<std::uint8_t>(text_get_byte(in));
    text_read_bytes(header.image.data(), header.size, in);
    if (header.checksum() != checksum) fatal_error("Header sum error", nullptr);
    // The name, its CRC and the three closing bytes must fit the header.
    const int name_length = header.image[19];
    if (name_length > header.size - 25) fatal_error("Bad header", nullptr);
    counts.packed_size = header.get_field(5, 4);
    counts.original_size = header.get_field(9, 4);
    header.crc = static_cast<std::uint16_t>(header.get_field(header.size - 5, 2));
    header.terminator_offset = NAME_OFFSET + name_length;
    header.terminator_byte = header.image[static_cast<std::size_t>(header.terminator_offset)];
    header.image[static_cast<std::size_t>(header.terminator_offset)] = 0;
    return 1;
}

void write_member_header(TextStream& out, MemberHeader& header) {
    text_put_byte_forced(header.size, out);
    header.put_field(header.size - 5, 2, header.crc);
    text_put_byte_forced(header.checksum(), out);
    text_write_bytes_forced(header.image.data(), header.size, out);
}

void skip_member(TextStream& in, std::uint32_t packed_size) {
    std::uint32_t left = packed_size;
    while (left != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(left, 0xFFFF));
        if (text_skip_codes(in, n) != 0) return;  // the next header read meets the end
        left -= n;
    }
}

void copy_member(Run& run) {
    MemberHeader& header = run.header;
    header.image[static_cast<std::size_t>(header.terminator_offset)] = header.terminator_byte;
    write_member_header(run.out, header);
    std::uint32_t& packed_size = run.counts.packed_size;
    while (packed_size != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(packed_size, COPY_CHUNK));
        text_read_bytes(run.copy_buffer.data(), n, run.in);
        // A member cut short by the end of the text or by a read error would
        // be copied with filler bytes; refuse to write such an archive.
        if (text_ended(run.in) || std::ferror(run.in.file)) fatal_error("Can't read", nullptr);
        text_write_bytes(run.copy_buffer.data(), n, run.out);
        packed_size -= n;
    }
}

Run::Run(TextStream& archive_read, TextStream& archive_written) : in(archive_read), out(archive_written) {}
Run::~Run() = default;

Compressor& Run::compressor() {
    if (!compressor_) compressor_ = std::make_unique<Compressor>();
    return *compressor_;
}

Decompressor& Run::decompressor() {
    if (!decompressor_) decompressor_ = std::make_unique<Decompressor>();
    return *decompressor_;
}

}  // namespace jov
