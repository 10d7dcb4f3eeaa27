// The names a command is given: see selection.h.
#include "selection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace jov {

namespace {
constexpr int FIRST_NAME = 3;  // argv: jov command archive name...
}  // namespace

// matched_ has a slot for every argument, so argv indexes serve unshifted; argc must be at least
// FIRST_NAME.
Selection::Selection(int argc, char** argv)
    : argc_(argc), argv_(argv), named_count_(argc - FIRST_NAME), matched_(static_cast<std::size_t>(argc), false) {
    for (int i = FIRST_NAME; i < argc; ++i) {
        if (std::strpbrk(argv[i], "*?") != nullptr) {
            // No count of processed members equals -1, so all_met stays false and reading goes on
            // to the end.
            named_count_ = -1;
            break;
        }
    }
}

void Selection::note(const char* name) {
    for (int i = FIRST_NAME; i < argc_; ++i) {
        if (name_matches(name, argv_[i])) matched_[static_cast<std::size_t>(i)] = true;
    }
}

// Both tests are needed: with the names a and b, two members called a bring processed to 2 while b
// is still unmet.
bool Selection::all_met(std::int32_t processed) const {
    return processed == named_count_ &&
           std::find(matched_.begin() + FIRST_NAME, matched_.end(), false) == matched_.end();
}

void Selection::report_unmatched(Run& run) const {
    for (int i = FIRST_NAME; i < argc_; ++i) {
        if (matched_[static_cast<std::size_t>(i)]) continue;
        // A repeated name has the same matched_ value as its first occurrence, which was already
        // reported.
        int earlier = FIRST_NAME;
        while (earlier < i && std::strcmp(argv_[i], argv_[earlier]) != 0) ++earlier;
        if (earlier < i) continue;
        std::fprintf(stderr, "%s: not in archive\n", shown_name(argv_[i]).c_str());
        run.member_failed = true;
    }
}

}  // namespace jov
