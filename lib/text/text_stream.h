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

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "format/format.h"

namespace jov {

struct MessageNotes;
class LineFilter;

// Characters a reading stream takes from its file at a time.
inline constexpr std::uint16_t TEXT_READ_BLOCK = 16384;

// A block of the text as a stream read it, at its position: positions
// count every character of the text after the title line. Blocks are not
// changed once read, so several readers may share one.
struct TextBlock {
    std::uint64_t position = 0;
    std::uint16_t size = 0;
    std::array<char, TEXT_READ_BLOCK> chars;
};

// What a reading stream has taken from its file, kept so that the reading
// can be set back to an earlier place (text_seek), or a part of a text to
// be read on its own. blocks follow each other without a gap; next is the
// position of the next character a block read delivers. While next lies
// inside the blocks, reads come from them, up to end; after them from the
// stream's file (none: the text ends there), and what is read is kept too
// while recording is set.
struct TextTape {
    std::deque<std::shared_ptr<const TextBlock>> blocks;
    std::uint64_t next = 0;
    std::uint64_t end = UINT64_MAX;
    bool recording = true;

    std::uint64_t kept_start() const { return blocks.empty() ? next : blocks.front()->position; }
    std::uint64_t kept_end() const { return blocks.empty() ? next : blocks.back()->position + blocks.back()->size; }
};

class TextStream;
namespace detail {
void give_back_run(TextStream& stream);
void end_run(TextStream& stream);
}  // namespace detail
std::uint16_t text_decode_run(TextStream& stream, std::uint8_t* into, std::uint32_t limit);

// The reading layer's block: chars[next .. end) have been read from the
// source but not yet decoded, so the source's own position runs ahead of
// the decoding; chars[0] lies at position start of the text and the last
// read delivered size characters. ended is set once a read of the source
// has delivered nothing (its end, or an error).
struct TextReadBlock {
    std::uint16_t next = 0;
    std::uint16_t end = 0;
    bool ended = false;
    std::uint16_t size = 0;
    std::uint64_t start = 0;
    std::array<char, TEXT_READ_BLOCK> chars{};
};

// The text side of a run of packed bytes that the bit reader decoded from
// the block before they are asked for (text_decode_run); the bytes
// themselves are the bit reader's (DecodedRun). Invariant while active: the
// run's characters begin at text in the block, in shift; the block's next
// and the stream's shift stand after them; the block's end is pulled in to
// its next, the real end kept in read_end; taken of the run's bytes have
// been taken, as the bit reader last told (set_taken). So whatever reads
// the text next meets the end of the block, and refilling it first gives
// the untaken bytes back (detail::give_back_run): the text is read on from
// just after the last byte taken, as if the bytes had been decoded one at a
// time. Inactive: nothing is pulled in and taken is 0.
class TextRun {
public:
    bool active() const { return active_; }
    std::uint16_t taken() const { return taken_; }
    void set_taken(std::uint16_t taken) { taken_ = taken; }

private:
    friend void detail::give_back_run(TextStream& stream);
    friend void detail::end_run(TextStream& stream);
    friend std::uint16_t text_decode_run(TextStream& stream, std::uint8_t* into, std::uint32_t limit);

    bool active_ = false;
    std::uint8_t shift_ = 0;
    std::uint16_t text_ = 0;
    std::uint16_t read_end_ = 0;
    std::uint16_t taken_ = 0;
};

// A text stream in three layers:
// - the writer: file, shift and column, the encoder's state between bytes:
//   the next byte is encoded from shift, at column of its line;
// - the reader over a source: the block (TextReadBlock) read from file, or
//   from tape when one is set (the tape keeps what is read so that it can
//   be read again, or hands out a part of the text alone), and shift, the
//   shift in force at the block's next character;
// - the text side of the run of packed bytes the bit reader decoded ahead
//   (TextRun).
// file and shift belong to both directions; a stream is opened for one.
class TextStream {
public:
    TextStream() = default;
    // A stream on a file someone else opened (or none), from shift and
    // column on; reading starts with an empty block.
    TextStream(std::FILE* text_file, std::uint8_t start_shift, std::int8_t start_column)
        : file(text_file), shift(start_shift), column(start_column) {}

    std::FILE* file = nullptr;  // the open stdio stream of the archive file
    std::uint8_t shift = 0;     // 0, 1, 2, or SHIFT_NONE when the next byte must announce its shift
    std::int8_t column = 0;     // characters on the current output line, 0..59 (writing only)

    // Reading.
    TextReadBlock block;
    TextRun run;
    // Where blocks come from and go when set; else straight from file.
    TextTape* tape = nullptr;
    // The line filter file is read through, when there is one: it takes
    // back the text read ahead when the search goes on to a next archive.
    LineFilter* filter = nullptr;
    // What opening found: the descriptor of the file the text comes from
    // (file itself may be a stream that decodes or filters it), or -1;
    // what decoding a mail message met (broken encodings, bounds), when
    // the text is read through the message decoder.
    int source_fd = -1;
    std::shared_ptr<MessageNotes> notes{};
};

// The title line as a reading open found it: its text after the ',', at
// most 79 characters with its line end as read, control bytes as they are;
// the title itself is the first length of them.
struct TitleLine {
    std::string text;
    std::size_t length = 0;

    std::string title() const { return text.substr(0, length); }
    // How the program shows it on the error stream: between line ends,
    // control bytes as '?' so that none reaches the terminal, all but the
    // line's own end.
    std::string shown() const;
};

// Opens path for writing (title not null: writes ",<title><name>\n"; the file
// is created exclusively and must not exist) or for reading (title null:
// finds the title line, which goes to found). Returns 1 when opened, 0 when
// the file cannot be opened, -1 (reading) when the file ends before a title
// line.
int text_open(TextStream& stream, const char* path, const char* title, const char* name, TitleLine* found = nullptr);

// Reading from a stream that is already open (standard input, for one);
// the TextStream owns it from here on. The title line may also be quoted or
// indented: after up to 16 blanks, tabs, '>' and '|' it must go on with
// ",JOV e-mailable archive:", and that prefix is then taken off every
// following line that begins with it. A UTF-8 byte-order mark before the
// first line is passed over. Results as above; what was found goes to found,
// or its title alone to title.
int text_open(TextStream& stream, std::FILE* file, TitleLine& found);
int text_open(TextStream& stream, std::FILE* file, std::string& title);
// text_open on a stream the caller has opened, for writing: writes
// ",<title><name>\n"; the stream belongs to the TextStream from then on.
int text_open(TextStream& stream, std::FILE* file, const char* title, const char* name);

// After the end of one archive (its end marker read): looks for the title
// line of the next one in the rest of the text, which must begin with
// ",JOV e-mailable archive:" (after a quote prefix as above); the text read
// ahead of the stream is read again for it. What was found goes to found,
// or its title alone to title. 1 when one was found and the stream stands at
// its first member, -1 when the text holds no more.
int text_open_next(TextStream& stream, TitleLine& found);
int text_open_next(TextStream& stream, std::string& title);

// Gives the stream's text that was read ahead through its tape (and its
// block) back to the file, so that reading from file goes on right after
// the last character decoded; the tape is detached.
void text_detach_tape(TextStream& stream);
// Stops reading through the tape (the stream of a part, done with it); what
// the tape holds stays there, and the stream reads nothing more.
void text_leave_tape(TextStream& stream);

// Closes the stream; 0, or -1 when the close fails.
int text_close(TextStream& stream);

namespace detail {

// The shift a byte takes: row 0 when shift 0 is in force, row 1 from any
// other shift or SHIFT_NONE.
inline constexpr auto NEXT_SHIFT = [] {
    std::array<std::array<std::uint8_t, 256>, 2> table{};
    for (unsigned b = 0; b < 256; ++b) {
        table[0][b] = static_cast<std::uint8_t>(b <= 90 ? 0 : (b <= 164 ? 1 : 2));
        table[1][b] = static_cast<std::uint8_t>(b <= 73 ? 0 : (b <= 164 ? 1 : 2));
    }
    return table;
}();

inline constexpr int CODE_OFFSET[3] = {36, -38, -129};

// Encodes byte b from the given shift and column, handing each character
// (shift, code, line end) to emit. The stream's fields are passed as
// locals: stdio's buffer writes may alias anything, so working on the
// TextStream itself would reload its fields for every character.
template <class Emit>
inline void encode_byte(unsigned b, unsigned& shift, int& column, Emit emit) {
    const auto put = [&](int c) {
        emit(c);
        if (++column == TEXT_LINE_LENGTH) {
            column = 0;
            emit('\n');
        }
    };
    const unsigned next = NEXT_SHIFT[shift == 0 ? 0 : 1][b];
    if (next != shift) {
        shift = next;
        put(static_cast<int>(33 + next));
    }
    put(static_cast<int>(b) + CODE_OFFSET[next]);
}

// What a code character c adds to give its byte, by the shift in force;
// any shift above 2 reads as 2.
inline constexpr int DECODE_OFFSET[3] = {-36, 38, 129};
inline int decode_offset(unsigned shift) { return DECODE_OFFSET[shift < 2 ? shift : 2]; }

inline bool is_code_character(unsigned c) { return c - 36u <= 126u - 36u; }
inline bool is_shift_character(unsigned c) { return c - 33u <= 2u; }

// Reads the next block of the stream's text; false, with the block's ended
// set, when the source delivers nothing. An active run is given back
// first, and the text left after it is taken before the source is read.
bool refill_text(TextStream& stream);

// Ends the active run, whose bytes must all have been taken: the text goes
// on from the run's end.
void end_run(TextStream& stream);
// Gives the active run's untaken bytes back to the text and ends the run:
// the block's next and the shift are set to just after the code character
// of the last byte taken, as if the bytes had been decoded one at a time.
void give_back_run(TextStream& stream);

}  // namespace detail

// Encodes one byte. Shift 0 is left only for a byte of 91 or more; from any
// other shift (or SHIFT_NONE) bytes up to 73 take shift 0, 74..164 shift 1.
// A line end follows every TEXT_LINE_LENGTH-th character at once.
inline void text_put_byte(int byte, TextStream& stream) {
    std::FILE* const file = stream.file;
    unsigned shift = stream.shift;
    int column = stream.column;
    detail::encode_byte(static_cast<unsigned>(byte) & 0xFF, shift, column, [file](int c) { putc_unlocked(c, file); });
    stream.shift = static_cast<std::uint8_t>(shift);
    stream.column = static_cast<std::int8_t>(column);
}

inline void text_put_byte_forced(int byte, TextStream& stream) {
    stream.shift = SHIFT_NONE;
    text_put_byte(byte, stream);
}

// Next decoded byte 0..255, or -1 at the end of the file. Shift characters
// met on the way take effect, also when the file ends after them.
inline int text_get_byte(TextStream& stream) {
    TextReadBlock& block = stream.block;
    for (;;) {
        if (block.next == block.end && !detail::refill_text(stream)) return -1;
        const unsigned c = static_cast<unsigned char>(block.chars[block.next++]);
        if (detail::is_code_character(c)) return static_cast<int>(c) + detail::decode_offset(stream.shift);
        if (detail::is_shift_character(c)) stream.shift = static_cast<std::uint8_t>(c - 33);
    }
}

// True once a read of the stream's file has delivered nothing: the text
// ended (or failed) before all that was asked for had been decoded.
inline bool text_ended(const TextStream& stream) { return stream.block.ended; }

// The one call by which the bit reader takes packed bytes from the text
// (besides telling the run how many it took): ends the active run, whose bytes
// must all have been taken, and decodes the next run into into: up to
// limit bytes (none when limit is 0) from the rest of the block, reading
// the next block when this one holds no more code characters. The run
// stays active, with none of its bytes taken, until anything else reads
// the text. Returns the run's length, 0 when the text has ended (or limit
// is 0), with no run active.
std::uint16_t text_decode_run(TextStream& stream, std::uint8_t* into, std::uint32_t limit);

// Reads count bytes; a byte past the end of the file is stored as 255.
std::uint16_t text_read_bytes(std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
// Reads up to count bytes; returns how many there were before the text
// ended.
std::uint16_t text_read_available(std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
std::uint16_t text_write_bytes(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
std::uint16_t text_write_bytes_forced(const std::uint8_t* buffer, std::uint16_t count, TextStream& stream);
// What text_write_bytes writes of count bytes from shift on, made apart
// from any stream: the code and shift characters, without the line ends
// (which depend only on the column they start at), appended to codes.
// Returns the shift after them.
std::uint8_t text_encode_codes(const std::uint8_t* buffer, std::uint16_t count, std::uint8_t shift, std::string& codes);
// Writes characters that text_encode_codes made, in lines from the
// stream's column on, and leaves the stream in the shift they ended in.
void text_write_codes(std::string_view codes, std::uint8_t shift, TextStream& stream);

// Passes over count code characters without decoding them or applying shift
// characters. Returns 0, or the number still missing when the file ended.
std::uint16_t text_skip_codes(TextStream& stream, std::uint16_t count);

// Passes over count code characters as decoding them would, applying the
// shift characters among them: the stream stands right after the last one,
// in the shift in force there. Returns 0, or the number still missing when
// the file ended.
std::uint32_t text_pass_codes(TextStream& stream, std::uint32_t count);

// The position of the next character to be decoded (an active run's
// untaken bytes are given back first).
std::uint64_t text_position(TextStream& stream);
// Makes stream read through tape, recording from the block it holds on,
// unless tape still holds characters the stream has not read (then it
// records on from where it stopped).
void text_tape_attach(TextStream& stream, TextTape& tape);
// Sets a stream that reads through a tape back to position (kept by the
// tape, or the tape's end) in the given shift, as if it had just been
// opened there.
void text_seek(TextStream& stream, std::uint64_t position, std::uint8_t shift);
// Lets the tape drop the blocks that end before position.
void text_tape_forget(TextTape& tape, std::uint64_t position);
// The part [from, to) of the text that tape keeps, as a tape of its own.
TextTape text_tape_part(const TextTape& tape, std::uint64_t from, std::uint64_t to);
// Makes stream read part (made by text_tape_part) as a text of its own,
// from its start in the given shift; the text ends at the part's end.
void text_open_part(TextStream& stream, TextTape& part, std::uint8_t shift);

}  // namespace jov
