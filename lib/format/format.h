// Declarations shared by every module of the archiver: the format's fixed
// sizes, the member counts that the tracked transfers and the bit streams
// update, the CRC-16 table and the one way to end a run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "jov/jov.h"

namespace jov {

inline constexpr std::uint16_t COPY_CHUNK = 8192;
inline constexpr int WINDOW_BITS = 13;
inline constexpr std::uint16_t WINDOW_SIZE = 1u << WINDOW_BITS;  // 8192
// Takes a window index, or a distance value, modulo WINDOW_SIZE.
inline constexpr unsigned WINDOW_MASK = WINDOW_SIZE - 1u;
inline constexpr int MAX_MATCH = 256;
inline constexpr int MIN_MATCH = 3;

// The literal/length alphabet: a symbol below FIRST_MATCH_SYMBOL is a
// literal byte; a match of MIN_MATCH..MAX_MATCH bytes is the symbol
// length + MATCH_SYMBOL_BIAS (256..509). A match goes with a distance
// value, its offset - 1 (0..8191).
inline constexpr std::uint16_t FIRST_MATCH_SYMBOL = 256;
inline constexpr std::uint16_t MATCH_SYMBOL_BIAS = FIRST_MATCH_SYMBOL - MIN_MATCH;  // 253
inline constexpr std::uint16_t LITLEN_SYMBOLS = MAX_MATCH + MATCH_SYMBOL_BIAS + 1;  // 510
constexpr std::uint16_t match_symbol(int length) { return static_cast<std::uint16_t>(length + MATCH_SYMBOL_BIAS); }
constexpr unsigned match_length(unsigned symbol) { return symbol - MATCH_SYMBOL_BIAS; }

// The distance code's alphabet: the classes of the distance values, each
// its number of significant bits (0..13).
inline constexpr std::uint16_t DIST_SYMBOLS = WINDOW_BITS + 1;  // 14
inline constexpr int CODE_LENGTH_LIMIT = 16;
// The length code's alphabet: three kinds of zero run, then the lengths
// 1..CODE_LENGTH_LIMIT (see huffman/huffman.h).
inline constexpr std::uint16_t LENCODE_SYMBOLS = 3 + CODE_LENGTH_LIMIT;  // 19
// The nodes of the literal/length code's tree: its symbols and one branch
// node fewer.
inline constexpr std::uint16_t LITLEN_NODES = 2 * LITLEN_SYMBOLS - 1;  // 1019
inline constexpr std::uint8_t SHIFT_NONE = 255;
inline constexpr int TEXT_LINE_LENGTH = 60;

// The counts of one member, set by the driver and updated by the tracked
// transfers, the bit writer and the bit reader. Every codec call that
// changes them takes the object it changes.
//   original_size  plain bytes of the member (read so far, when writing)
//   packed_size    packed bytes written so far (writing) or still to read
//   data_crc       running CRC-16 of the plain bytes moved so far
//   incompressible set by the bit writer when the packed stream would reach
//                  original_size; never cleared below the driver
struct MemberCounts {
    std::uint32_t original_size = 0;
    std::uint32_t packed_size = 0;
    std::uint16_t data_crc = 0;
    bool incompressible = false;
};

// CRC-16 with the reflected polynomial 0xA001, initial value 0 and no final
// inversion; the table of one byte's fold is built at compile time.
inline constexpr std::array<std::uint16_t, 256> CRC_TABLE = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
        table[i] = static_cast<std::uint16_t>(r);
    }
    return table;
}();

constexpr std::uint16_t crc_update(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>(CRC_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

// Folds count bytes into crc, eight at a time through tables built at
// compile time; the same result as crc_update byte by byte.
std::uint16_t crc_fold(std::uint16_t crc, const std::uint8_t* buffer, std::size_t count);

// Bytes that a terminal may take as control: below 32, and 127. Text that
// comes from an archive shows each of them as '?' on the error stream.
inline bool is_control_byte(unsigned char b) { return b < 32 || b == 127; }

// Text from an archive as it may be shown on a terminal: every control
// byte, and every C1 control in its UTF-8 form (0xC2 then 0x80..0x9F), is
// shown as one '?'. Other bytes above 127 stay: they belong to names in
// UTF-8 and in older encodings.
std::string shown_text(const char* text, std::size_t length);

// Thrown by fatal_error: the message names the fatal condition as the
// command line reports it. Nothing below the command line writes it out:
// run_archiver does that, and library callers get it as jov::Error.
using FatalError = Error;

// Ends the work in hand with the message followed by name (when not null).
[[noreturn]] void fatal_error(const char* message, const char* name);

// A fatal condition of a file that the system refused: the message's start
// ("Can't read"), the file's name when the code that met it knows it
// (empty otherwise), and the error number. what() is the whole message,
// "START NAME: REASON", with the system's text for the error as REASON;
// an error number of 0 gives the start and the name alone.
class SystemError : public Error {
public:
    SystemError(const std::string& start, const std::string& name, int error);
    const std::string& start() const { return start_; }
    const std::string& name() const { return name_; }
    int error() const { return error_; }

private:
    std::string start_;
    std::string name_;
    int error_;
};

// The message of a SystemError: "START NAME: REASON" (no blank before an
// empty name, no reason for an error number of 0).
std::string system_message(const std::string& start, const std::string& name, int error);

// Ends the work in hand with a SystemError.
[[noreturn]] void fatal_system_error(const char* start, const std::string& name, int error);

}  // namespace jov
