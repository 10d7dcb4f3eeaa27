// The listing of l on standard output, in one of two forms.
//
// The table: the column titles before the first member of each archive,
// then one line per member (two, for a name wider than the name column):
// the name padded to 14 columns, the original size, the CRC-16 and the
// method. Widths are display columns in the program's locale (LC_CTYPE):
// each character of a name its width on the terminal, each byte that is
// no character of the locale one column, so that in a UTF-8 locale names
// of any script line up, and in the C locale every byte is one column.
//
// JSON lines: one object per member and line, with these fields in this
// order:
//   "title"        the title line of the member's archive, after its ','
//                  (as text, as "name" is)
//   "name"         the name as text: UTF-8, each byte that begins no valid
//                  UTF-8 sequence replaced by U+FFFD, control characters
//                  escaped (\n, \t, ..., \u001b, \u007f, \u0085)
//   "name_hex"     the name's exact bytes, two lower-case hex digits each
//   "size"         the original size in bytes
//   "packed_size"  the bytes of the member's data in the archive (with any
//                  extended headers)
//   "method"       the five characters of the method ("-lh5-")
//   "crc"          the CRC-16 of the data, four upper-case hex digits
//   "time_stamp"   the header's 32-bit time stamp as it stands (0: none)
//   "modified"     the moment it records, "YYYY-MM-DDTHH:MM:SSZ" in UTC,
//                  or null for none (see member_time.h)
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "archive/archive.h"

namespace jov {

enum class ListingForm { table, json };

// The columns that text takes on a terminal in the program's locale.
std::size_t display_width(std::string_view text);

// Appends bytes to out as a JSON string, quotes included: UTF-8 text, each
// byte that begins no valid UTF-8 sequence as U+FFFD, controls escaped.
void append_json_string(std::string& out, std::string_view bytes);

class Listing {
public:
    Listing(ListingForm form, std::FILE* out) : form_(form), out_(out) {}

    ListingForm form() const { return form_; }
    // The title of the archive whose members follow, as its title line
    // holds it.
    void set_title(std::string title) { title_ = std::move(title); }
    // Lists a member; first: the first one listed of its archive.
    void member(const MemberHeader& header, const MemberCounts& counts, bool first);

private:
    ListingForm form_;
    std::FILE* out_;
    std::string title_;
};

}  // namespace jov
