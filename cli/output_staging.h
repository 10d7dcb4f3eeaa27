// A new archive for standard output (a with "-" as the archive name) goes
// out a member at a time. The header of every member is rewritten once its
// data is written, so the text of the member being written is held back in
// an OutputStaging (in memory up to STAGED_IN_MEMORY bytes, beyond that in
// an unlinked file in TMPDIR) and passed on once the member is complete;
// what comes before it is final by then. Positions in the stream stay
// those of the whole archive: only the part not yet passed on can be
// sought.
#pragma once

#include <cstdio>
#include <sys/types.h>
#include <vector>

#include "archive/archive.h"
#include "archive_run.h"

namespace jov {

class OutputStaging {
public:
    // A write-only stream onto this staging, or null.
    std::FILE* open_stream();

    // Writes what the stream holds up to its position to standard output
    // and forgets the rest, which is text that a member abandoned (a member
    // that fell back to storing is shorter than its packed form was).
    void pass_on(std::FILE* stream);

    OutputStaging() = default;
    ~OutputStaging();  // the spill file goes
    OutputStaging(const OutputStaging&) = delete;
    OutputStaging& operator=(const OutputStaging&) = delete;

private:
    static constexpr off_t STAGED_IN_MEMORY = 1 << 20;

    static ssize_t write_to(void* cookie, const char* bytes, std::size_t size);
    static int seek_in(void* cookie, off64_t* offset, int whence);
    ssize_t write(const char* bytes, std::size_t size);
    int seek(off64_t* offset, int whence);
    bool spill();
    bool pass_on_spilled(off_t end);

    std::vector<char> memory_;
    int spill_ = -1;
    bool in_memory_ = true;
    bool spill_failed_ = false;
    off_t base_ = 0;      // the position of the first byte staged
    off_t position_ = 0;  // the stream's position
    off_t staged_ = 0;    // bytes staged from base_
};

// Opens run.out on a new staging for standard output: each member's text
// is passed on once it is complete.
void open_archive_for_output(Run& run, OutputStaging& staging);
// Ends the archive on standard output.
void finish_archive_on_output(Run& run, OutputStaging& staging);

}  // namespace jov
