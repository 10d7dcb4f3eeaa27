// The listing of l: one line (or two, for a long name) per member on the
// error stream, after the column titles.
#pragma once

#include "archive/archive.h"

namespace jov {

// Lists a member; the first of the listing comes after the column titles.
// json: the listing was asked for as JSON lines (--json).
void list_member(const MemberHeader& header, const MemberCounts& counts, bool first, bool json);

}  // namespace jov
