// The names a command is given (argv[3] on): which members they select,
// which of them met a member, and when every one has been met.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/archive.h"
#include "archive_run.h"

namespace jov {

class Selection {
public:
    Selection(int argc, char** argv);

    int argc() const { return argc_; }
    char** argv() const { return argv_; }
    // Whether some name holds '*' or '?', and so may select any number of
    // members.
    bool has_patterns() const { return named_count_ < 0; }
    // Whether the member name is selected: every member when no name was
    // given.
    bool selects(const char* name) const { return member_selected(name, argc_, argv_) != 0; }
    // Marks every name that the member name matches.
    void note(const char* name);
    // Every name has been met as often as names were given (processed
    // members so far): the rest of the archive need not be read.
    bool all_met(std::int32_t processed) const;
    // Reports each name that selected no member (once, however often it
    // was typed); each fails the run.
    void report_unmatched(Run& run) const;

private:
    int argc_;
    char** argv_;
    // The number of names, or -1 when a pattern may select any number. 32
    // bits: an archive can hold more members than a 16-bit count reaches,
    // and a count that wrapped would skip the completion of d or r.
    std::int32_t named_count_;
    std::vector<bool> matched_;  // by argument index
};

}  // namespace jov
