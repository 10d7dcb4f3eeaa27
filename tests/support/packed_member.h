// One member packed by a Compressor into memory, for the tests of the
// compressor: its packed bytes, its counts, where it left the source and
// the progress it reported.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "format/format.h"
#include "lz/lz.h"

namespace jov_test {

struct PackedMember {
    std::string packed;
    jov::MemberCounts counts;
    long source_position = 0;
    std::string dots;  // the progress text: '.' for each mark, "17" for each repair step
};

// Packs the file open as source, from its start, as the adding step does;
// after_mark, when set, is called after each mark is noted.
PackedMember pack_member(jov::Compressor& compressor, std::FILE* source, const std::function<void()>& after_mark = {});
// Packs input, held in a temporary file.
PackedMember pack_member(jov::Compressor& compressor, const std::string& input);

}  // namespace jov_test
