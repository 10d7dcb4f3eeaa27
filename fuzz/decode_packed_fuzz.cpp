// The packed-data decoder alone: the first four bytes give the original
// size (kept below a few hundred kilobytes so that a run stays quick), the
// rest is the packed stream, carried as archive text the way a member's
// data is.
#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"
#include "format/format.h"
#include "lz/lz.h"
#include "text/text_stream.h"

namespace {
constexpr std::uint32_t ORIGINAL_SIZE_CAP = 1u << 18;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    jov_fuzz::enter_scratch_directory();
    static std::FILE* text = std::tmpfile();
    if (text == nullptr) std::abort();

    std::rewind(text);
    jov::TextStream out{text, 0, 0};
    for (std::size_t i = 4; i < size; ++i) jov::text_put_byte(data[i], out);
    std::fflush(text);
    std::rewind(text);
    jov::TextStream in{text, 0, 0};

    std::uint32_t original = 0;
    for (int i = 0; i < 4; ++i) original = (original << 8) | data[i];
    original %= ORIGINAL_SIZE_CAP;
    jov::MemberCounts counts;
    counts.packed_size = static_cast<std::uint32_t>(size - 4);
    static std::uint8_t window[jov::COPY_CHUNK];
    // One decompressor for every input, as one run uses it for every member.
    static jov::Decompressor decompressor;
    try {
        decompressor.start(in, counts);
        while (original != 0) {
            const auto n = static_cast<std::uint16_t>(original < jov::COPY_CHUNK ? original : jov::COPY_CHUNK);
            decompressor.bytes(n, window);
            original -= n;
        }
    } catch (const jov::FatalError&) {
        // "Bad table": a refused stream is an ordinary outcome.
    }
    // The reader never takes more than the member's packed bytes.
    if (counts.packed_size > size - 4) std::abort();
    std::clearerr(text);
    return 0;
}
