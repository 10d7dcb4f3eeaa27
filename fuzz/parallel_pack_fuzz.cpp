// One member packed with its matches searched on several threads, in tiny
// chunks with short warm-ups (so that chunk starts are often not exact and
// repairs run) that idle threads split, must give what the one-thread compressor gives: the packed
// stream, the counts, the marks, where the source is left and the window
// image, also after a member before it whose bytes stay in the window.
//
// The input is one byte that chooses the cut, then the data:
//   bit 0        chunks of 8192 bytes, else 16384 with two in flight (so
//                that idle threads split them while the parse waits)
//   bits 1-2     warm-up of 0, 8192, 16384 or 32768 bytes
//   bits 3-4     2 .. 5 finder threads
//   bit 5        the data's first quarter is a member of its own, packed
//                before the rest by both compressors
//   bits 6-7     the data repeated, each time with one byte changed, to
//                1, 4, 16 or 64 times its size (at most 256 KB)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "lz/lz.h"
#include "lz/parallel_finder.h"

namespace {

struct Packed {
    std::vector<std::uint8_t> bytes;
    jov::MemberCounts counts{};
    long position = 0;
    std::string marks;
    std::vector<std::uint8_t> window;
    bool to_end = false;
    bool alone = false;
    bool operator==(const Packed& o) const {
        return bytes == o.bytes && counts.original_size == o.counts.original_size &&
               counts.packed_size == o.counts.packed_size && counts.data_crc == o.counts.data_crc &&
               counts.incompressible == o.counts.incompressible && position == o.position && marks == o.marks &&
               window == o.window && to_end == o.to_end && alone == o.alone;
    }
};

Packed pack(jov::Compressor& compressor, const std::string& data) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) std::abort();
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file) != data.size()) std::abort();
    std::rewind(file);
    Packed p;
    jov::MemoryPackedOutput out;
    const std::function<void()> mark = [&p] { p.marks += '.'; };
    const std::function<void()> repaired = [&p] { p.marks += "17"; };
    compressor.compress(file, p.counts, out, mark, repaired);
    p.position = std::ftell(file);
    std::fclose(file);
    p.bytes = std::move(out.bytes);
    p.window.assign(compressor.window().begin(), compressor.window().end());
    p.to_end = compressor.packed_to_end();
    p.alone = compressor.packed_alone();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t choice = jov_fuzz::selector_of(data, size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t times = std::size_t{1} << (2 * (choice >> 6));
    if (times > 1 && !bytes.empty()) {
        const std::string piece = bytes;
        for (std::size_t i = 1; i < times && bytes.size() + piece.size() <= (256u << 10); ++i) {
            bytes += piece;
            bytes[bytes.size() - 1 - i % piece.size()] ^= static_cast<char>(i);
        }
    }
    std::string before;
    if ((choice & 0x20) != 0) {
        before = bytes.substr(0, bytes.size() / 4);
        bytes.erase(0, before.size());
    }

    jov::ParallelOptions options;
    options.chunk_bytes = (choice & 1) != 0 ? 8192 : 16384;
    options.warm_up_bytes = 8192u * ((1u << ((choice >> 1) & 3)) >> 1);
    options.min_member_bytes = 0;
    options.first_chunk_bytes = 8192;
    options.first_checkpoint = 2048;
    options.last_checkpoint = 8192;
    options.min_split_bytes = 8192;
    options.max_chunks_in_flight = (choice & 1) != 0 ? 1024 : 2;
    const unsigned threads = 2 + ((choice >> 3) & 3);

    jov::Compressor one;
    jov::Compressor many;
    jov::ThreadBudget budget(threads);
    many.share_threads(&budget, threads, options);
    if ((choice & 0x20) != 0 && !(pack(one, before) == pack(many, before))) std::abort();
    if (!(pack(one, bytes) == pack(many, bytes))) std::abort();
    return 0;
}
