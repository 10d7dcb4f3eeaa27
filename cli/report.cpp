// The lines of the members a and r write: see report.h.
#include "report.h"

#include <cstdio>
#include <string>

namespace jov {

// The line stays open here: mark and repaired append to it, and member_ended writes its newline.
void AddReport::member_begun(const char* name, bool replacing) {
    if (quiet_) return;
    std::fprintf(stderr, replacing ? "Replacing %s " : "Adding %s ", shown_name(name).c_str());
}

void AddReport::mark() {
    if (!quiet_) std::fputc('.', stderr);
}

void AddReport::repaired() {
    if (!quiet_) std::fputs("17", stderr);
}

void AddReport::member_ended(std::uint32_t text_length, std::uint32_t original_size) {
    // Called before the quiet test, since the text becomes final whether or not anything is shown.
    if (text_final_) text_final_();
    if (quiet_) return;
    const std::uint32_t ratio = compression_ratio(text_length, original_size);
    // The ratio is in tenths of a percent: 730 prints as 73.0%.
    std::fprintf(stderr, " %u.%u%%\n", ratio / 10, ratio % 10);
}

}  // namespace jov
