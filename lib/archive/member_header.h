// A member header: its layout, and the image that the member steps read
// and write it through.
//
// Layout in the archive's byte stream (little-endian; n = name length;
// image offsets are offsets in the header image, which starts after the
// size and checksum bytes):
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
// The fields after the name lie at fixed distances from the header's end.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace jov {

namespace header_layout {
inline constexpr int METHOD = 0;
inline constexpr int METHOD_LENGTH = 5;
inline constexpr int METHOD_LETTER = 3;  // the '5' of "-lh5-", the '0' of "-lh0-"
inline constexpr int PACKED_SIZE = 5;    // 4 bytes
inline constexpr int ORIGINAL_SIZE = 9;  // 4 bytes
inline constexpr int TIME_STAMP = 13;    // 4 bytes
inline constexpr int ATTRIBUTE = 17;
inline constexpr int LEVEL = 18;
inline constexpr int NAME_LENGTH = 19;
inline constexpr int NAME = 20;
// The header size is the name length and this.
inline constexpr int SIZE_BEYOND_NAME = 25;
// Distances from the header's end.
inline constexpr int DATA_CRC_FROM_END = 5;          // 2 bytes
inline constexpr int OPERATING_SYSTEM_FROM_END = 3;  // 1 byte
inline constexpr int NEXT_SIZE_FROM_END = 2;         // 2 bytes

// What a header written here holds in its fixed fields.
inline constexpr std::string_view PACKED_METHOD = "-lh5-";
inline constexpr std::uint8_t STORED_LETTER = '0';
inline constexpr std::uint8_t ATTRIBUTE_VALUE = 0x20;
inline constexpr std::uint8_t LEVEL_VALUE = 1;
inline constexpr std::uint8_t OPERATING_SYSTEM_VALUE = 0x20;
}  // namespace header_layout

inline constexpr int HEADER_IMAGE_SIZE = 256;
inline constexpr int MAX_NAME_LENGTH = 229;
// The longest name x takes when the user types one for a member.
inline constexpr int NEW_NAME_LIMIT = 230;

// A member header as the member steps read and write it: image holds the
// header bytes after the size and checksum bytes, of which size are
// meaningful (name length + 25).
//
// The image carries over from one member to the next, and that is part of
// the archive. Each provisional header is written over the previous
// header's image (begin_provisional changes only the method, the name
// length and the size), so a header longer than the name it holds takes
// its later bytes from whatever the headers before it left there; those
// bytes decide the provisional header's text, and with its last byte the
// shift the member's data starts from. Every archive stays exactly what it
// has always been only if the image is left as it always has been, which
// is why three things that look like slips are kept on purpose:
//   - the name's terminator: reading a header puts a NUL after the name,
//     in the first byte of the data CRC, and keeps the byte it replaced
//     (terminator_byte); copying the member puts it back
//     (restore_terminator), and a member written next has it in its image;
//   - a failed name: a file that a run set out to add and could not take
//     leaves its name in the image all the same (put_name), as one that is
//     taken does;
//   - a typed name: x writes a name the user types over the name field
//     (and beyond the header, for a longer one), and the extended header's
//     size is taken before that.
struct MemberHeader {
    std::array<std::uint8_t, HEADER_IMAGE_SIZE> image{};
    std::uint8_t size = 0;
    std::uint16_t crc = 0;  // the data CRC recorded (read) or to record (written)
    // The image byte that the name's terminator replaced, and where: in a
    // header whose name fills the space before the data CRC it is the CRC's
    // first byte, which writing the header restores anyway; with a shorter
    // name length it is a byte of the header that only copying puts back.
    int terminator_offset = header_layout::NAME;
    std::uint8_t terminator_byte = 0;

    // The member name: the NUL-terminated name field inside the image.
    char* name() { return reinterpret_cast<char*>(image.data() + header_layout::NAME); }
    const char* name() const { return reinterpret_cast<const char*>(image.data() + header_layout::NAME); }
    // The five bytes of the method, as the archive holds them.
    std::string_view method() const {
        return {reinterpret_cast<const char*>(image.data() + header_layout::METHOD), header_layout::METHOD_LENGTH};
    }
    std::uint8_t method_letter() const { return image[header_layout::METHOD_LETTER]; }
    std::uint32_t packed_size() const { return get_field(header_layout::PACKED_SIZE, 4); }
    std::uint32_t original_size() const { return get_field(header_layout::ORIGINAL_SIZE, 4); }
    std::uint8_t name_length() const { return image[header_layout::NAME_LENGTH]; }
    // The time stamp as recorded (0: none) and the header's level, which
    // says what the stamp counts.
    std::uint32_t time_stamp() const { return get_field(header_layout::TIME_STAMP, 4); }
    std::uint8_t level() const { return image[header_layout::LEVEL]; }
    // The size of the first extended header, from the header's last two bytes.
    std::uint16_t extended_size() const {
        return static_cast<std::uint16_t>(get_field(size - header_layout::NEXT_SIZE_FROM_END, 2));
    }
    std::uint8_t checksum() const;

    // After a header is read: takes the data CRC, and ends the name with a
    // NUL, keeping the byte it replaces.
    void take_read_fields();
    // Before the header is copied as it was read.
    void restore_terminator() { image[static_cast<std::size_t>(terminator_offset)] = terminator_byte; }
    // Puts name (at most MAX_NAME_LENGTH bytes, with its NUL) in the name
    // field; the bytes behind its NUL stay.
    void put_name(std::string_view name);
    // A name the user typed in place of the member's, of length bytes,
    // already in the name field.
    void set_name_length(int length) { image[header_layout::NAME_LENGTH] = static_cast<std::uint8_t>(length); }

    // The provisional header of a new packed member named by the name
    // field: only its size decides the text it takes.
    void begin_provisional();
    void set_stored() { image[header_layout::METHOD_LETTER] = header_layout::STORED_LETTER; }
    // The final header: sizes and data CRC, and the fixed fields.
    void finish(std::uint32_t packed, std::uint32_t original, std::uint16_t data_crc);
    // The data CRC into its field, as the header goes out.
    void put_crc() { put_field(size - header_layout::DATA_CRC_FROM_END, 2, crc); }

    void put_field(int offset, int count, std::uint32_t value);
    std::uint32_t get_field(int offset, int count) const;
};

}  // namespace jov
