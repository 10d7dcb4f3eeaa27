// Test-side archive builder: archive texts made with an encoder of its own,
// so that a fault shared by the library's writer and reader still shows.
//
// An archive built here looks like one the program writes when it adds each
// member: a title line ',' + title, then per member its header (every byte
// with a forced shift), its extended headers and data (ordinary shifts), and
// a line end; then the forced end marker 0 and a line end. Code text runs in
// lines of 60 characters. Line ends are "\n"; a test that wants CR LF or
// other noise rewrites the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jov_test {

// One member. data is what follows the header (and its extended headers) in
// the byte stream: the plain bytes for "-lh0-", packed bytes otherwise.
struct MemberSpec {
    std::string name{};
    std::string data{};
    std::string method = "-lh0-";                  // exactly five characters
    std::optional<std::uint32_t> original_size{};  // default: data.size()
    std::optional<std::uint16_t> crc{};            // default: CRC-16 of data
    // Contents of each extended header (type byte and data, without the
    // trailing next-size field, which the builder supplies). They lie inside
    // the packed size, in front of data.
    std::vector<std::string> extended_headers{};
    std::uint32_t time_stamp = 0;  // as other programs write it (jov writes 0)
    std::uint8_t level = 1;        // header level

    // Damage, for fixtures of broken headers.
    std::optional<std::uint8_t> name_length{};  // name length byte other than name.size()
    int checksum_offset = 0;                    // added to the correct checksum byte
};

struct ArchiveOptions {
    std::string preamble{};  // text before the title line (mail headers, a note)
    std::string title = "JOV e-mailable archive: test.arc";
    bool line_end_after_member = true;  // false: as members copied by d or r
    bool end_marker = true;             // false: the text just ends after the last member
};

// CRC-16 (reflected polynomial 0xA001, initial value 0), bit by bit.
std::uint16_t crc16(const std::string& data);

// The member's bytes in the archive byte stream: size byte, checksum byte
// and header image; then extended headers and data.
std::string header_bytes(const MemberSpec& member);
std::string member_bytes(const MemberSpec& member);
// header_size of the member's header: name length + 25.
std::uint8_t header_size_of(const MemberSpec& member);

// The seven-bit encoder, written from the format description alone.
class TextEncoder {
public:
    static constexpr int NO_SHIFT = -1;  // the next byte announces its shift

    explicit TextEncoder(int shift = 0, int column = 0) : shift_(shift), column_(column) {}
    void put(std::uint8_t byte);
    void put_forced(std::uint8_t byte);
    void put_all(const std::string& bytes, bool forced = false);
    void line_end();  // a line end of the caller's own; column 0

    const std::string& text() const { return text_; }
    int shift() const { return shift_; }
    int column() const { return column_; }

private:
    void emit(char c);
    std::string text_;
    int shift_;
    int column_;
};

std::string build_archive(const std::vector<MemberSpec>& members, const ArchiveOptions& options = {});

// Decodes every code character of text, starting in the given shift; shift
// characters take effect, everything else is ignored.
std::string decode_codes(const std::string& text, int shift = 0);

// The archive byte stream of a whole archive file: the text after the first
// line that begins with ',', decoded. Empty when there is no such line.
std::string archive_byte_stream(const std::string& archive_text);

// The text after the title line (the code text), or "" when there is none.
std::string code_text_of(const std::string& archive_text);

}  // namespace jov_test
