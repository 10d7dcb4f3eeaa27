// Member headers and whole-member transfer: reading, writing, passing over
// and copying members. The layout is in member_header.h.
//
// Every header byte is written with its shift forced, so a header always
// takes two characters per byte and can be rewritten in place. A size byte
// of 0 (the end marker) or 255 (also what the end of the text reads as)
// ends the member list.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "text/text_stream.h"

namespace jov {

namespace layout = header_layout;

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

void MemberHeader::take_read_fields() {
    crc = static_cast<std::uint16_t>(get_field(size - layout::DATA_CRC_FROM_END, 2));
    terminator_offset = layout::NAME + name_length();
    terminator_byte = image[static_cast<std::size_t>(terminator_offset)];
    image[static_cast<std::size_t>(terminator_offset)] = 0;
}

void MemberHeader::put_name(std::string_view member_name) {
    std::memcpy(name(), member_name.data(), member_name.size());
    name()[member_name.size()] = '\0';
}

void MemberHeader::begin_provisional() {
    const auto length = static_cast<std::uint8_t>(std::strlen(name()));
    image[layout::NAME_LENGTH] = length;
    size = static_cast<std::uint8_t>(length + layout::SIZE_BEYOND_NAME);
    std::memcpy(image.data() + layout::METHOD, layout::PACKED_METHOD.data(), layout::METHOD_LENGTH);
}

void MemberHeader::finish(std::uint32_t packed, std::uint32_t original, std::uint16_t data_crc) {
    crc = data_crc;
    put_field(layout::PACKED_SIZE, 4, packed);
    put_field(layout::ORIGINAL_SIZE, 4, original);
    put_field(layout::TIME_STAMP, 4, 0);
    image[layout::ATTRIBUTE] = layout::ATTRIBUTE_VALUE;
    image[layout::LEVEL] = layout::LEVEL_VALUE;
    image[static_cast<std::size_t>(size - layout::OPERATING_SYSTEM_FROM_END)] = layout::OPERATING_SYSTEM_VALUE;
    put_field(size - layout::NEXT_SIZE_FROM_END, 2, 0);
}

int read_member_header(TextStream& in, MemberHeader& header, MemberCounts& counts) {
    const int size_byte = text_get_byte(in);
    // A read error is not the end of the text: an archive written from what
    // was read before it would lose every member after it.
    if (size_byte < 0 && std::ferror(in.file)) fatal_system_error("Can't read", "", errno);
    header.size = static_cast<std::uint8_t>(size_byte);
    if (header.size == 0 || header.size == 255) return 0;
    const auto checksum = static_cast<std::uint8_t>(text_get_byte(in));
    text_read_bytes(header.image.data(), header.size, in);
    if (header.checksum() != checksum) fatal_error("Header sum error", nullptr);
    // The name, its CRC and the three closing bytes must fit the header.
    if (header.name_length() > header.size - layout::SIZE_BEYOND_NAME) fatal_error("Bad header", nullptr);
    counts.packed_size = header.packed_size();
    counts.original_size = header.original_size();
    header.take_read_fields();
    return 1;
}

void write_member_header(TextStream& out, MemberHeader& header) {
    text_put_byte_forced(header.size, out);
    header.put_crc();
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

void copy_member(TextStream& in, TextStream& out, MemberHeader& header, MemberCounts& counts) {
    header.restore_terminator();
    write_member_header(out, header);
    std::array<std::uint8_t, COPY_CHUNK> chunk;
    std::uint32_t& packed_size = counts.packed_size;
    while (packed_size != 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint32_t>(packed_size, COPY_CHUNK));
        text_read_bytes(chunk.data(), n, in);
        // A member cut short by the end of the text or by a read error would
        // be copied with filler bytes; refuse to write such an archive.
        if (std::ferror(in.file)) fatal_system_error("Can't read", "", errno);
        if (text_ended(in)) fatal_error("Can't read", nullptr);
        text_write_bytes(chunk.data(), n, out);
        packed_size -= n;
    }
}

}  // namespace jov
