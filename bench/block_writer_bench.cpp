// Block writer throughput: emit_symbol for every symbol plus the block
// flushes, over literal-heavy and match-heavy symbol streams, written
// through the seven-bit encoder into /dev/null. Bytes processed are the
// plain bytes the symbols stand for (a literal one, a match its length).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "huffman/huffman.h"
#include "text/text_stream.h"

namespace {

struct Symbol {
    std::uint16_t symbol;
    std::uint16_t distance;
};

struct SymbolStream {
    std::vector<Symbol> symbols;
    std::int64_t plain_bytes = 0;
};

// match_percent of the symbols are matches, mostly short and near; the
// literals are skewed towards a few text letters.
SymbolStream make_stream(std::size_t count, unsigned match_percent, std::uint32_t seed) {
    std::mt19937 next(seed);
    SymbolStream s;
    s.symbols.reserve(count);
    while (s.symbols.size() < count) {
        const std::uint32_t r = next();
        if (r % 100 >= match_percent) {
            const char* letters = "etaoin shrdlucmfwyp";
            const auto byte = r % 8 == 0 ? (r >> 8) & 0xFF : static_cast<std::uint8_t>(letters[(r >> 8) % 19]);
            s.symbols.push_back({static_cast<std::uint16_t>(byte), 0});
            s.plain_bytes += 1;
            continue;
        }
        const std::uint32_t q = next();
        const unsigned length = q % 16 == 0 ? 3 + (q >> 4) % 254 : 3 + (q >> 4) % 12;
        const unsigned distance = q % 4 == 0 ? (q >> 16) % jov::WINDOW_SIZE : (q >> 16) % 512;
        s.symbols.push_back({jov::match_symbol(static_cast<int>(length)), static_cast<std::uint16_t>(distance)});
        s.plain_bytes += length;
    }
    return s;
}

void run_block_writer(benchmark::State& state, unsigned match_percent) {
    const SymbolStream stream = make_stream(200000, match_percent, 2024);
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    jov::TextStream text{sink, 0, 0};
    jov::TextPackedOutput out(text);
    jov::BlockWriter writer;
    jov::MemberCounts counts;
    for (auto _ : state) {
        counts = jov::MemberCounts{};
        counts.original_size = 0xFFFFFFFFu;
        writer.start(counts, out);
        for (const Symbol& s : stream.symbols) writer.emit_symbol(s.symbol, s.distance);
        writer.finish();
        benchmark::DoNotOptimize(counts.packed_size);
    }
    state.SetBytesProcessed(state.iterations() * stream.plain_bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(stream.symbols.size()));
    state.counters["packed_ratio"] = static_cast<double>(counts.packed_size) / static_cast<double>(stream.plain_bytes);
    std::fclose(sink);
}

void BM_BlockWriterLiteralHeavy(benchmark::State& state) { run_block_writer(state, 10); }
void BM_BlockWriterMatchHeavy(benchmark::State& state) { run_block_writer(state, 80); }
void BM_BlockWriterLiteralsOnly(benchmark::State& state) { run_block_writer(state, 0); }

BENCHMARK(BM_BlockWriterLiteralHeavy);
BENCHMARK(BM_BlockWriterMatchHeavy);
BENCHMARK(BM_BlockWriterLiteralsOnly);

}  // namespace
