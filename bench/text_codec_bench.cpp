// Throughput of the seven-bit transport: encoding runs of bytes into
// archive text and decoding them back, on text-like and random bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "text/text_stream.h"

namespace {

// The fixed seed gives each call with the same flag the same bytes, so encoding and decoding are
// timed on identical input.
std::vector<std::uint8_t> make_input(bool random) {
    std::vector<std::uint8_t> bytes(jov::COPY_CHUNK);
    std::mt19937 gen(12345);
    for (auto& b : bytes) {
        // The remainder runs from 0 to 13, the string's 14 characters, so its terminating null is
        // never picked.
        b = random ? static_cast<std::uint8_t>(gen()) : static_cast<std::uint8_t>("etaoin shrdlu\n"[gen() % 14]);
    }
    return bytes;
}

void BM_Encode(benchmark::State& state) {
    const auto input = make_input(state.range(0) != 0);
    std::FILE* sink = std::fopen("/dev/null", "w");
    jov::TextStream stream{sink, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(jov::text_write_bytes(input.data(), jov::COPY_CHUNK, stream));
    }
    std::fclose(sink);
    // Counts plain bytes taken in, not the characters written to the sink.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * jov::COPY_CHUNK);
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->ArgNames({"random"});

void BM_Decode(benchmark::State& state) {
    const auto input = make_input(state.range(0) != 0);
    std::FILE* text = std::tmpfile();
    jov::TextStream out{text, 0, 0};
    jov::text_write_bytes(input.data(), jov::COPY_CHUNK, out);
    std::vector<std::uint8_t> buffer(jov::COPY_CHUNK);
    for (auto _ : state) {
        // Goes back to the start for each pass; it also lets the file, last written by the
        // encoder, be read, which C requires a reposition or flush for.
        std::rewind(text);
        jov::TextStream in{text, 0, 0};
        benchmark::DoNotOptimize(jov::text_read_bytes(buffer.data(), jov::COPY_CHUNK, in));
        benchmark::DoNotOptimize(buffer.data());
    }
    std::fclose(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * jov::COPY_CHUNK);
}
// Argument 0 selects the text-like bytes, 1 the random ones.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->ArgNames({"random"});

}  // namespace
