// The state of one command of the program on one archive: the archive read
// and the one written, what the member steps carry from one member to the
// next, and what the run reports at its end.
#pragma once

#include <functional>
#include <memory>

#include "archive/archive.h"
#include "report.h"
#include "text/text_stream.h"

namespace jov {

struct Run {
    Run(TextStream& archive_read, TextStream& archive_written);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The compressor, made when first needed: a run that lists or copies
    // needs none.
    Compressor& compressor();

    TextStream& in;
    TextStream& out;
    MemberHeader header;
    // The current member's sizes (from its header, or counted while it is
    // packed) and its running CRC-16.
    MemberCounts counts;
    MemberDecoder decoder;
    // Set by the per-member steps when something asked for was not done (a
    // CRC error, an unknown method, a named file that could not be added);
    // the run then ends with status 2.
    bool member_failed = false;
    // Called once a member's text in out is complete (after end_member):
    // the text up to there is then final.
    std::function<void()> member_ended;
    // The lines of the members a and r write.
    AddReport report{member_ended};

private:
    std::unique_ptr<Compressor> compressor_;
};

// Copies the member whose header run.header holds from run.in to run.out.
inline void copy_member(Run& run) { copy_member(run.in, run.out, run.header, run.counts); }

}  // namespace jov
