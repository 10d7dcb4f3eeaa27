// The listing of l: see listing.h.
#include "listing.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "member_time.h"

namespace jov {

namespace {

// Turns one archive member at a time into text on the listing's stream, either as a JSON object on
// one line or as a table row. The two forms treat the name differently: JSON passes its full
// counted length through strict UTF-8 checking, whatever the locale, while the table pads what
// shown_name returns by its width in the current locale. The title is state kept between calls,
// used by the JSON form alone, so it has to be set before the members of its archive are listed.
constexpr std::size_t NAME_COLUMNS = 14;

// The length of the valid UTF-8 sequence that starts text, 0 when none
// does; code is set to its code point.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        lowest = 0x10000;
    } else {
        // 80 to BF can only continue a sequence, C0 and C1 could only begin overlong forms, and F5
        // upwards would pass U+10FFFF.
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not text.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

// Writes exactly digits figures, highest first, with leading zeros: 0x1B with 4 digits gives 001b.
// Higher bits of value are dropped.
void append_hex(std::string& out, unsigned value, int digits, bool upper) {
    const char* figures = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += figures[(value >> shift) & 0xFu];
}

// The leading comma means that a field must already stand before this one. The key is written
// unescaped, so it must need no escaping.
void append_number(std::string& out, const char* key, unsigned long long value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

void append_text(std::string& out, const char* key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    append_json_string(out, value);
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    std::mbstate_t state{};
    while (!text.empty()) {
        wchar_t character = 0;
        const std::size_t n = std::mbrtowc(&character, text.data(), text.size(), &state);
        // Covers an invalid sequence, one cut off by the end of text, and a NUL, for which mbrtowc
        // returns 0 and would otherwise never advance the loop.
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            // A byte that is no character here (or a NUL) takes one column.
            state = std::mbstate_t{};
            ++width;
            text.remove_prefix(1);
            continue;
        }
        const int columns = wcwidth(character);
        // wcwidth gives -1 for a character that is not printable; converted unchecked, it would
        // wreck the sum.
        width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
        text.remove_prefix(n);
    }
    return width;
}

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    while (!bytes.empty()) {
        char32_t code = 0;
        std::size_t length = utf8_sequence(bytes, code);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Only one byte is dropped, so a valid character right after a broken sequence
            // survives: E2 82 41 becomes two U+FFFD and an A.
            bytes.remove_prefix(1);
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            out += "\\u";
            append_hex(out, static_cast<unsigned>(code), 4, false);
        } else {
            out.append(bytes.data(), length);
        }
        bytes.remove_prefix(length);
    }
    out += '"';
}

void Listing::member(const MemberHeader& header, const MemberCounts& counts, bool first) {
    const std::string_view name(header.name(), header.name_length());
    if (form_ == ListingForm::json) {
        std::string line = "{\"title\":";
        append_json_string(line, title_);
        append_text(line, "name", name);
        line += ",\"name_hex\":\"";
        for (const char byte : name) append_hex(line, static_cast<unsigned char>(byte), 2, false);
        line += '"';
        append_number(line, "size", counts.original_size);
        append_number(line, "packed_size", counts.packed_size);
        append_text(line, "method", header.method());
        line += ",\"crc\":\"";
        append_hex(line, header.crc, 4, true);
        line += '"';
        append_number(line, "time_stamp", header.time_stamp());
        const auto moment = member_time(header);
        line += ",\"modified\":";
        if (moment) {
            append_json_string(line, utc_text(*moment));
        } else {
            line += "null";
        }
        line += "}\n";
        // fputs stops at a NUL, but escaping leaves none in line, nor any newline except the last,
        // so each record stays whole on its own line.
        std::fputs(line.c_str(), out_);
        return;
    }
    if (first) {
        std::fputs(
            "Filename    Original Size  CRC Method\n"
            "----------- ------------- ---- ------\n",
            out_);
    }
    std::string shown = shown_name(header.name());
    const std::size_t width = display_width(shown);
    // A name wider than its column stands on a line of its own, and the
    // numbers follow below, after the column's blanks.
    if (width > NAME_COLUMNS) {
        shown += '\n';
        shown.append(NAME_COLUMNS, ' ');
    } else {
        // A width of exactly 14 adds no blanks; the space in the format still separates name and
        // size. The size then ends at column 25, under the end of its title.
        shown.append(NAME_COLUMNS - width, ' ');
    }
    // The method identifier comes from the archive as well.
    char method[6] = {};
    // The array is zeroed and one byte longer than the five-character method, so the copy is
    // terminated.
    std::memcpy(method, header.method().data(), header.method().size());
    std::fprintf(out_, "%s %10lu %04X %5.5s\n", shown.c_str(), static_cast<unsigned long>(counts.original_size),
                 static_cast<unsigned>(header.crc), shown_name(method).c_str());
}

}  // namespace jov
