// Decompression throughput: decompress_start and decompress_bytes in chunks
// of 8192 over a whole packed member, read as archive text from a temporary
// file (so the seven-bit decoding and the bit reader count too). Members:
// symbol streams packed by the library's block writer, literal-heavy and
// match-heavy, and the packed long.txt member of the interop archives.
// Bytes processed are the plain bytes produced.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "huffman/huffman.h"
#include "lz/lz.h"
#include "text/text_stream.h"

namespace {

// A packed member held as archive text in a temporary file.
struct PackedMember {
    std::FILE* text = nullptr;
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
};

// match_percent of the symbols are matches, mostly short and near; the
// literals are skewed towards a few text letters.
PackedMember pack_symbols(std::size_t count, unsigned match_percent, std::uint32_t seed) {
    PackedMember m;
    m.text = std::tmpfile();
    if (m.text == nullptr) return m;
    jov::TextStream text{m.text, 0, 0};
    jov::TextPackedOutput out(text);
    jov::MemberCounts counts;
    counts.original_size = 0xFFFFFFFFu;
    jov::BlockWriter writer;
    writer.start(counts, out);
    std::mt19937 next(seed);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t r = next();
        if (m.original < 16 || r % 100 >= match_percent) {
            const char* letters = "etaoin shrdlucmfwyp";
            const auto byte = r % 8 == 0 ? (r >> 8) & 0xFF : static_cast<std::uint8_t>(letters[(r >> 8) % 19]);
            writer.emit_symbol(static_cast<std::uint16_t>(byte), 0);
            m.original += 1;
            continue;
        }
        const std::uint32_t q = next();
        const unsigned length = q % 16 == 0 ? 3 + (q >> 4) % 254 : 3 + (q >> 4) % 12;
        const unsigned reach = m.original < jov::WINDOW_SIZE ? m.original : jov::WINDOW_SIZE;
        const unsigned distance = (q % 4 == 0 ? (q >> 16) : (q >> 16) % 512) % reach;
        writer.emit_symbol(jov::match_symbol(static_cast<int>(length)), static_cast<std::uint16_t>(distance));
        m.original += length;
    }
    writer.finish();
    m.packed = counts.packed_size;
    return m;
}

// The one member of the interop archive of long.txt: its packed bytes start
// after the size byte, the checksum byte and the header.
PackedMember interop_text_member() {
    PackedMember m;
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "data" / "interop" / "lzh" /
                      "lha213__lh5_long.lzh";
    std::ifstream in(path, std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (archive.size() < 22) return m;
    auto field = [&archive](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<std::uint8_t>(archive[at + static_cast<std::size_t>(i)]);
        return v;
    };
    const std::size_t start = 2 + static_cast<std::uint8_t>(archive[0]);
    m.packed = field(7);
    m.original = field(11);
    if (start + m.packed > archive.size()) return m;
    m.text = std::tmpfile();
    if (m.text == nullptr) return m;
    jov::TextStream out{m.text, 0, 0};
    for (std::size_t i = start; i < start + m.packed; ++i)
        jov::text_put_byte(static_cast<std::uint8_t>(archive[i]), out);
    return m;
}

void run_decompress(benchmark::State& state, PackedMember member) {
    if (member.text == nullptr || member.original == 0) {
        state.SkipWithError("no packed member");
        return;
    }
    std::fflush(member.text);
    std::vector<std::uint8_t> window(jov::WINDOW_SIZE);
    jov::Decompressor decompressor;
    for (auto _ : state) {
        std::rewind(member.text);
        jov::TextStream in{member.text, 0, 0};
        jov::MemberCounts counts;
        counts.packed_size = member.packed;
        decompressor.start(in, counts);
        for (std::uint32_t left = member.original; left != 0;) {
            const auto n = static_cast<std::uint16_t>(left < jov::COPY_CHUNK ? left : jov::COPY_CHUNK);
            decompressor.bytes(n, window.data());
            benchmark::DoNotOptimize(window.data());
            left -= n;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(member.original));
    state.counters["packed_ratio"] = static_cast<double>(member.packed) / static_cast<double>(member.original);
    std::fclose(member.text);
}

void BM_DecompressLiteralHeavy(benchmark::State& state) { run_decompress(state, pack_symbols(400000, 10, 2024)); }
void BM_DecompressMatchHeavy(benchmark::State& state) { run_decompress(state, pack_symbols(200000, 80, 2024)); }
void BM_DecompressInteropText(benchmark::State& state) { run_decompress(state, interop_text_member()); }

BENCHMARK(BM_DecompressLiteralHeavy);
BENCHMARK(BM_DecompressMatchHeavy);
BENCHMARK(BM_DecompressInteropText);

}  // namespace
