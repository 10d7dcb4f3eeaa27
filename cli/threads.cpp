// The program's choice of threads: see threads.h.
#include "threads.h"

#include <algorithm>
#include <cstdlib>

#include "parallel/member_packer.h"

namespace jov {

unsigned program_threads() {
    const char* setting = std::getenv("JOV_THREADS");
    if (setting != nullptr && *setting != '\0') {
        char* end = nullptr;
        const unsigned long n = std::strtoul(setting, &end, 10);
        // Text after the digits, as in "8x", voids the setting, and so does 0. The cap comes
        // before the narrowing cast, so a huge number cannot wrap to a small one.
        if (*end == '\0' && n >= 1) return static_cast<unsigned>(std::min<unsigned long>(n, MAX_THREADS));
    }
    return usable_threads();
}

}  // namespace jov
