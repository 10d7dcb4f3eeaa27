// The seven-bit transport: every byte of the archive byte stream becomes one
// code character '$'..'~', preceded by a shift character '!', '"' or '#'
// whenever the byte's range changes, in lines of TEXT_LINE_LENGTH characters.
//
//   shift 0 ('!'): bytes   0..90   as byte + 36
//   shift 1 ('"'): bytes  74..164  as byte - 38
//   shift 2 ('#'): bytes 165..255  as byte - 129
//
// The reader ignores every character that is neither a shift nor a code
// character. The single-character operations are inline: every byte of
// every archive passes through them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jov/common.h"

namespace jov {

struct TextStream {
    std::FILE* file;     // the open stdio stream of the archive file
    std::uint8_t shift;  // 0, 1, 2, or SHIFT_NONE when the next byte must announce its shift
    std::int8_t column;  // characters on the current output line, 0..59 (writing only)
};

extern TextStream archive_in;
extern TextStream archive_out;

// Opens path for writing (title not null: writes ",<title><name>\n"; the file
// is created exclusively and must not exist) or for reading (title null:
// finds the title line and echoes it on the error stream). Returns 1 when
// opened, 0 when the file cannot be opened, -1 (reading) when the file ends
// before a title line.
int text_open(TextStream& stream, const char* path, const char* title, const char* name);

// Closes the stream; 0, or -1 when the close fails.
int text_close(TextStream& stream);

namespace detail {
inline void text_count_char(TextStream& stream) {
    if (++stream.column == TEXT_LINE_LENGTH) {
        stream.column = 0;
        putc_unlocked('\n', stream.file);
    }
}
}  // namespace detail

// Encodes one byte. Shift 0 is left only for a byte of 91 or more; from any
// other shift (or SHIFT_NONE) bytes up to 73 take shift 0, 74..164 shift 1.
inline void text_put_byte(int byte, TextStream& stream) {
    const unsigned b = static_cast<unsigned>(byte) & 0xFF;
    std::uint8_t next;
    if (stream.shift == 0) {
        next = b <= 90 ? 0 : (b <= 164 ? 1 : 2);
    } else {
        next = b <= 73 ? 0 : (b <= 164 ? 1 : 2);
    }
    if (next != stream.shift) {
        stream.shift = next;
        putc_unlocked(33 + next, stream.file);
        detail::text_count_char(stream);
    }
    static constexpr int OFFSET[3] = {36, -38, -129};
    putc_unlocked(static_cast<int>(b) + OFFSET[next], stream.file);
    detail::text_count_char(stream);
}

inline void text_put_byte_forced(int byte, TextStream& stream) {
    stream.shift = SHIFT_NONE;
    text_put_byte(byte, stream);
}

// Next decoded byte 0..255, or -1 at the end of the file. Shift characters
// met on the way take effect, also when the file ends after them.
inline int text_get_byte(TextStream& stream) {
    for (;;) {
        const int c = getc_unlocked(stream.file);
        if (c < 0) return -1;
        if (c >= 36 && c <= 126) {
            if (stream.shift == 0) return c - 36;
            if (stream.shift == 1) return c + 38;
            return c + 129;
        }
        if (c >= 33 && c <= 35) stream.shift = static_cast<std::uint8_t>(c - 33);
    }
}

// Reads count bytes; a byte past the end of the file is stored as 255.
std::uint16_t text_read_bytes(std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
std::uint16_t text_write_bytes(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
std::uint16_t text_write_bytes_forced(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);

// Passes over count code characters without decoding them or applying shift
// characters. Returns 0, or the number still missing when the file ended.
std::uint16_t text_skip_codes(TextStream& stream, std::uint16_t count);

}  // namespace jov
