// The seven-bit transport's block operations, title line and stream opening.
// The single-byte encoder and decoder are inline in transport.h.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "jov/transport.h"

namespace jov {

TextStream archive_in{nullptr, 0, 0};
TextStream archive_out{nullptr, 0, 0};

namespace {
constexpr int TITLE_ECHO_LIMIT = 79;

// Finds the first ',' that starts a line. Returns false at end of file.
bool find_title_line(std::FILE* f) {
    bool at_line_start = true;
    for (;;) {
        const int c = getc_unlocked(f);
        if (c == EOF) return false;
        if (c == '\n') {
            at_line_start = true;
        } else if (c == ',' && at_line_start) {
            return true;
        } else {
            at_line_start = false;
        }
    }
}
}  // namespace

int text_open(TextStream& stream, const char* path, const char* title, const char* name) {
    if (title != nullptr) {
        // "x": the new archive is always a fresh file; never reuse one that exists.
        stream.file = std::fopen(path, "wx");
        if (stream.file == nullptr) return 0;
        stream.shift = 0;
        stream.column = 0;
        std::fprintf(stream.file, ",%s%s\n", title, name);
        return 1;
    }
    stream.file = std::fopen(path, "r");
    if (stream.file == nullptr) return 0;
    stream.shift = 0;
    stream.column = 0;
    if (!find_title_line(stream.file)) return -1;

    // Echo at most 79 characters of the title; the rest of a longer line is
    // passed over so that decoding begins on the next line.
    char echo[TITLE_ECHO_LIMIT + 1];
    int n = 0;
    int c = 0;
    while (n < TITLE_ECHO_LIMIT && (c = getc_unlocked(stream.file)) != EOF) {
        echo[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    echo[n] = '\0';
    bool line_end_next = false;  // the echo stopped right before the line's '\n'
    if (n == TITLE_ECHO_LIMIT && c != '\n') {
        c = getc_unlocked(stream.file);
        line_end_next = c == '\n';
        while (c != EOF && c != '\n') c = getc_unlocked(stream.file);
    }
    // The title's own text ends before its line end, "\n" or "\r\n"; the echo
    // can have stopped between the two characters of a "\r\n".
    int line_end = n;
    if (line_end > 0 && echo[line_end - 1] == '\n') --line_end;
    if (line_end > 0 && echo[line_end - 1] == '\r' && (line_end < n || line_end_next)) --line_end;
    // The title comes from whoever wrote the archive: control bytes are shown
    // as '?' so that none reaches the terminal, all but the line's own end.
    for (int i = 0; i < line_end; ++i) {
        if (is_control_byte(static_cast<unsigned char>(echo[i]))) echo[i] = '?';
    }
    std::fprintf(stderr, "\n%s\n", echo);
    return 1;
}

namespace detail {
bool refill_text(TextStream& stream) {
    const std::size_t n = std::fread(stream.text.data(), 1, TEXT_READ_BLOCK, stream.file);
    stream.read_next = 0;
    stream.read_end = static_cast<std::uint16_t>(n);
    if (n == 0) stream.ended = true;
    return n != 0;
}
}  // namespace detail

namespace {
// DECODE_OFFSET by (shift character - 33) & 3; the last entry is never used.
constexpr int SHIFT_CHARACTER_OFFSET[4] = {detail::DECODE_OFFSET[0], detail::DECODE_OFFSET[1], detail::DECODE_OFFSET[2],
                                           detail::DECODE_OFFSET[2]};
}  // namespace

std::uint16_t text_read_available(std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    unsigned i = 0;
    while (i < count) {
        if (stream.read_next == stream.read_end && !detail::refill_text(stream)) break;
        // Decode from the block with the stream's fields in locals.
        const char* next = stream.text.data() + stream.read_next;
        const char* const end = stream.text.data() + stream.read_end;
        unsigned shift = stream.shift;
        int offset = detail::decode_offset(shift);
        // No branch on the kind of character: in packed or binary data the
        // shift changes at random. Every character writes at buffer[i],
        // which only a code character then keeps; the offset a shift
        // character brings is looked up by the character itself, so the
        // chain from character to character is two conditional moves.
        while (next != end && i < count) {
            const unsigned c = static_cast<unsigned char>(*next++);
            const bool is_shift = detail::is_shift_character(c);
            const int shift_offset = SHIFT_CHARACTER_OFFSET[(c - 33) & 3];
            buffer[i] = static_cast<std::uint8_t>(static_cast<int>(c) + offset);
            i += detail::is_code_character(c);
            shift = is_shift ? c - 33 : shift;
            offset = is_shift ? shift_offset : offset;
        }
        stream.shift = static_cast<std::uint8_t>(shift);
        stream.read_next = static_cast<std::uint16_t>(next - stream.text.data());
    }
    return static_cast<std::uint16_t>(i);
}

std::uint16_t text_read_bytes(std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    // Past the end of the text every byte reads as 255.
    for (std::uint16_t i = text_read_available(buffer, count, stream); i < count; ++i) buffer[i] = 255;
    return count;
}

namespace {
// Runs are encoded in two passes over a local buffer and handed to the
// stream in one block: first each byte's characters (its shift character
// when the shift changes, then its code character), written without a
// branch on the change, then the line ends after every TEXT_LINE_LENGTH-th
// character, as encode_byte places them.
constexpr std::uint16_t ENCODE_CHUNK = 8192;

// The shift a byte takes, by the byte alone: 0, 1 or 2, or KEEP_ZERO for
// the bytes 74..90, which stay in shift 0 when it is in force and take
// shift 1 otherwise. Only those bytes make the shift depend on the one
// before, so the chain from byte to byte is a compare, not a table load.
constexpr std::uint8_t KEEP_ZERO = 3;
constexpr auto SHIFT_CLASS = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        const auto from_zero = detail::NEXT_SHIFT[0][b];
        const auto from_other = detail::NEXT_SHIFT[1][b];
        table[b] = from_zero == from_other ? from_zero : KEEP_ZERO;
    }
    return table;
}();

std::uint16_t write_encoded(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream,
                            bool forced) {
    unsigned shift = stream.shift;
    int column = stream.column;
    char codes[2 * ENCODE_CHUNK];
    char text[2 * ENCODE_CHUNK + 2 * ENCODE_CHUNK / TEXT_LINE_LENGTH + 2];
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(count - done, ENCODE_CHUNK);
        char* out = codes;
        for (std::uint32_t i = 0; i < n; ++i) {
            const unsigned b = buffer[done + i];
            if (forced) shift = SHIFT_NONE;
            const unsigned c = SHIFT_CLASS[b];
            const unsigned next = c == KEEP_ZERO ? unsigned{shift != 0} : c;
            *out = static_cast<char>(33 + next);
            out += next != shift;
            *out++ = static_cast<char>(static_cast<int>(b) + detail::CODE_OFFSET[next]);
            shift = next;
        }
        const char* from = codes;
        char* line = text;
        for (auto left = static_cast<int>(out - codes); left != 0;) {
            const int k = std::min(left, TEXT_LINE_LENGTH - column);
            std::memcpy(line, from, static_cast<std::size_t>(k));
            line += k;
            from += k;
            left -= k;
            column += k;
            if (column == TEXT_LINE_LENGTH) {
                *line++ = '\n';
                column = 0;
            }
        }
        std::fwrite(text, 1, static_cast<std::size_t>(line - text), stream.file);
        done += n;
    }
    stream.shift = static_cast<std::uint8_t>(shift);
    stream.column = static_cast<std::int8_t>(column);
    return count;
}
}  // namespace

std::uint16_t text_write_bytes(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream) {
    return write_encoded(buffer, count, stream, false);
}

std::uint16_t text_write_bytes_forced(const std::uint8_t* buffer, std::uint16_t count,
                                      TextStream& stream) {
    return write_encoded(buffer, count, stream, true);
}

std::uint16_t text_skip_codes(TextStream& stream, std::uint16_t count) {
    while (count != 0) {
        if (stream.read_next == stream.read_end && !detail::refill_text(stream)) return count;
        const char* next = stream.text.data() + stream.read_next;
        const char* const end = stream.text.data() + stream.read_end;
        while (next != end && count != 0) {
            if (detail::is_code_character(static_cast<unsigned char>(*next++))) --count;
        }
        stream.read_next = static_cast<std::uint16_t>(next - stream.text.data());
    }
    return 0;
}

int text_close(TextStream& stream) {
    const int result = std::fclose(stream.file);
    stream.file = nullptr;
    stream.read_next = 0;
    stream.read_end = 0;
    stream.ended = false;
    return result == 0 ? 0 : -1;
}

}  // namespace jov
