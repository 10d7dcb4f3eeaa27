// The whole reading side on arbitrary archive text: listing, printing,
// testing and extracting every member into the scratch directory. Every
// outcome but a crash, a hang or a sanitizer report is acceptable; a
// status other than 0, 1 or 2 is not.
#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    jov_fuzz::write_whole_file("in.txt", data, size);
    if (!std::freopen("printed", "w", stdout)) std::abort();
    for (const char* command : {"l", "p", "t", "x"}) {
        const int status = jov_fuzz::run_command({command, "in.txt"});
        if (status < 0 || status > 2) std::abort();
    }
    jov_fuzz::clear_scratch_directory({"in.txt"});
    return 0;
}
