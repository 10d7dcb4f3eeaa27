// The time stamp of a member's header as a moment: what x gives the
// modification time of a file it extracts, and what l --json shows.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "archive/archive.h"

namespace jov {

// The moment that a header's time stamp records, or none when it records
// none: a stamp of 0 (what the program itself writes), or one that names no
// date. The header level says how the 32 bits read: levels 0 and 1 hold the
// date and time of day of the writer's clock (local time) packed in the
// old disk-directory form, the time in the low 16 bits (bits 0-4 seconds
// halved, 5-10 minutes, 11-15 hours) and the date in the high 16 bits
// (bits 0-4 day, 5-8 month, 9-15 years since 1980); level 2 and above hold
// seconds since 1970-01-01 00:00 UTC.
std::optional<std::time_t> member_time(const MemberHeader& header);

// A moment as UTC text, "2010-05-01T12:00:00Z".
std::string utc_text(std::time_t moment);

}  // namespace jov
