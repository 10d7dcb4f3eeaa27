/*
 * Builds archive texts in memory and turns them back into bytes. Data runs from a MemberSpec
 * through header_bytes and member_bytes to plain bytes, then through a single TextEncoder, which
 * carries its shift and column from one member to the next. Decoding goes the other way:
 * code_start finds the end of the title line, and decode_codes maps the characters after it back
 * to bytes.
 */
#include "archive_builder.h"

#include <stdexcept>

namespace jov_test {

namespace {

constexpr int LINE_LENGTH = 60;
constexpr char FIRST_CODE = '$';
constexpr char LAST_CODE = '~';
// The lowest byte value of each shift: a code character stands for
// that value plus its distance from '$'.
constexpr int SHIFT_BASE[3] = {0, 74, 165};

// Shifts 0 and 1 overlap on 74 to 90, so the choice there depends on the current shift: byte 80
// stays in shift 0 or 1 when that is current, but coming from shift 2 or NO_SHIFT it takes shift
// 1.
int shift_for(std::uint8_t byte, int current) {
    if (current == 0 && byte <= 90) return 0;  // shift 0 holds on up to 90
    if (current == 1 && byte >= 74 && byte <= 164) return 1;
    if (byte <= 73) return 0;
    if (byte <= 164) return 1;
    return 2;
}

void append_le(std::string& out, std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<char>(value & 0xFF));
        value >>= 8;
    }
}

// Position just after the first line that begins with ',', or npos.
std::size_t code_start(const std::string& text) {
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ',' && line_start) {
            // A title line without a line end gives text.size(), not npos, so the archive counts
            // as having a title and empty code text.
            const std::size_t end = text.find('\n', i);
            return end == std::string::npos ? text.size() : end + 1;
        }
        line_start = text[i] == '\n';
    }
    return std::string::npos;
}

}  // namespace

std::uint16_t crc16(const std::string& data) {
    unsigned crc = 0;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint8_t header_size_of(const MemberSpec& member) {
    if (member.name.size() > 229) throw std::invalid_argument("member name too long");
    // The 25 fixed bytes are method 5, three 4-byte fields, attribute, level and name length 1
    // each, CRC 2, system 1 and extended size 2.
    return static_cast<std::uint8_t>(member.name.size() + 25);
}

std::string header_bytes(const MemberSpec& member) {
    if (member.method.size() != 5) throw std::invalid_argument("method must have five characters");
    std::uint32_t packed = static_cast<std::uint32_t>(member.data.size());
    // Each extended header counts two bytes more than its contents for the next-size field behind
    // it: 10 data bytes and one 5-byte header give 17.
    for (const auto& e : member.extended_headers) packed += static_cast<std::uint32_t>(e.size() + 2);

    std::string image = member.method;
    append_le(image, packed, 4);
    append_le(image, member.original_size.value_or(static_cast<std::uint32_t>(member.data.size())), 4);
    append_le(image, member.time_stamp, 4);
    image.push_back('\x20');  // attribute
    image.push_back(static_cast<char>(member.level));
    image.push_back(static_cast<char>(member.name_length.value_or(static_cast<std::uint8_t>(member.name.size()))));
    image += member.name;
    append_le(image, member.crc.value_or(crc16(member.data)), 2);
    image.push_back('\x20');  // operating system
    const std::uint32_t first_extended =
        member.extended_headers.empty() ? 0 : static_cast<std::uint32_t>(member.extended_headers[0].size() + 2);
    append_le(image, first_extended, 2);

    unsigned sum = 0;
    for (unsigned char c : image) sum += c;
    std::string out;
    out.push_back(static_cast<char>(header_size_of(member)));
    // The sum covers the image only, not the size and checksum bytes. A negative offset wraps as
    // unsigned, and the mask still leaves the right value modulo 256.
    out.push_back(static_cast<char>((sum + static_cast<unsigned>(member.checksum_offset)) & 0xFF));
    return out + image;
}

std::string member_bytes(const MemberSpec& member) {
    std::string out = header_bytes(member);
    const auto& ext = member.extended_headers;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        out += ext[i];
        // Each field gives the size of the header after it, and 0 ends the chain. With contents of
        // 5 and 8 bytes, the main header holds 7, the first field 10 and the last 0.
        append_le(out, i + 1 < ext.size() ? static_cast<std::uint32_t>(ext[i + 1].size() + 2) : 0, 2);
    }
    return out + member.data;
}

// Shift characters pass through here too, so they count towards the 60 of a line.
void TextEncoder::emit(char c) {
    text_.push_back(c);
    if (++column_ == LINE_LENGTH) {
        text_.push_back('\n');
        column_ = 0;
    }
}

void TextEncoder::put(std::uint8_t byte) {
    const int next = shift_for(byte, shift_);
    // From shift 0, byte 200 becomes '#' and then 'G', which is '$' plus 35. After put_forced the
    // shift is NO_SHIFT, which equals no real shift, so the shift character is always written.
    if (next != shift_) emit(static_cast<char>('!' + next));
    shift_ = next;
    emit(static_cast<char>(FIRST_CODE + (byte - SHIFT_BASE[next])));
}

void TextEncoder::put_forced(std::uint8_t byte) {
    shift_ = NO_SHIFT;
    put(byte);
}

void TextEncoder::put_all(const std::string& bytes, bool forced) {
    for (unsigned char c : bytes) forced ? put_forced(c) : put(c);
}

void TextEncoder::line_end() {
    text_.push_back('\n');
    // Only the column starts again; the shift holds across the line end, as it does in
    // decode_codes.
    column_ = 0;
}

std::string build_archive(const std::vector<MemberSpec>& members, const ArchiveOptions& options) {
    TextEncoder encoder;
    for (const auto& m : members) {
        encoder.put_all(header_bytes(m), true);
        // member_bytes repeats the header, so its size byte, checksum byte and image are cut off
        // here and only extended headers and data remain.
        encoder.put_all(member_bytes(m).substr(header_size_of(m) + 2u));
        if (options.line_end_after_member) encoder.line_end();
    }
    if (options.end_marker) {
        encoder.put_forced(0);
        encoder.line_end();
    }
    // A preamble that is not empty must end with '\n', or the ',' does not begin a line and is not
    // taken for the title.
    return options.preamble + "," + options.title + "\n" + encoder.text();
}

std::string decode_codes(const std::string& text, int shift) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= '!' && c <= '#') {
            shift = c - '!';
        } else if (c >= FIRST_CODE && c <= LAST_CODE) {
            out.push_back(static_cast<char>(SHIFT_BASE[shift < 0 ? 0 : shift] + (c - FIRST_CODE)));
        }
    }
    return out;
}

std::string code_text_of(const std::string& archive_text) {
    const std::size_t start = code_start(archive_text);
    return start == std::string::npos ? std::string() : archive_text.substr(start);
}

std::string archive_byte_stream(const std::string& archive_text) { return decode_codes(code_text_of(archive_text)); }

}  // namespace jov_test
