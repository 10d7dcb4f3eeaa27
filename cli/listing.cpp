// The listing of l: see listing.h.
#include "listing.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace jov {

void list_member(const MemberHeader& header, const MemberCounts& counts, bool first, [[maybe_unused]] bool json) {
    if (first) {
        std::fputs("Filename    Original Size  CRC Method\n"
                   "----------- ------------- ---- ------\n",
                   stderr);
    }
    const std::string name = shown_name(header.name());
    // The method identifier comes from the archive as well.
    char method[6] = {};
    std::memcpy(method, header.method().data(), header.method().size());
    std::fprintf(stderr, "%-14s%s %10lu %04X %5.5s\n", name.c_str(),
                 header.name_length() > 14 ? "\n              " : "",
                 static_cast<unsigned long>(counts.original_size), static_cast<unsigned>(header.crc),
                 shown_name(method).c_str());
}

}  // namespace jov
