// Round trip through the whole program: arbitrary plain bytes added to a
// new archive and printed back must come back equal, and the archive must
// be seven-bit printable text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jov_fuzz::enter_scratch_directory();
    jov_fuzz::clear_scratch_directory({});
    jov_fuzz::write_whole_file("plain", data, size);
    if (jov_fuzz::run_command({"a", "arc.txt", "plain"}) != 0) std::abort();
    for (const char c : jov_fuzz::read_whole_file("arc.txt")) {
        if (c != '\n' && (c < '!' || c > '~') && c != ' ' && c != ',') std::abort();
    }
    if (!std::freopen("printed", "w", stdout)) std::abort();
    if (jov_fuzz::run_command({"p", "arc.txt"}) != 0) std::abort();
    std::fflush(stdout);
    const std::string printed = jov_fuzz::read_whole_file("printed");
    if (printed != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
}
