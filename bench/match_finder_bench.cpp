// Dictionary coder throughput. FindMatches runs the match finder alone over
// a whole input (one insertion per position, as the driver calls it);
// CompressMember runs the whole driver with the real block writer into
// /dev/null. Bytes processed are the plain bytes read; random data stops
// the compressor early, once the packed stream reaches the input's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "lz/lz.h"
#include "stream/stream.h"
#include "text/text_stream.h"
#include "lz/match_finder.h"

namespace {

std::string text_input() {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "data" / "interop" / "plain" / "long.txt";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_input() {
    std::mt19937 next(7);
    std::string s(1 << 20, '\0');
    for (auto& c : s) c = static_cast<char>(next());
    return s;
}

const std::string& input_for(int kind) {
    static const std::string text = text_input();
    static const std::string random = random_input();
    return kind == 0 ? text : random;
}

// Holds the input in a temporary file that serves as the source.
struct SourceFile {
    explicit SourceFile(const std::string& bytes) : file(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    }
    ~SourceFile() { std::fclose(file); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    std::FILE* file;
};

// Runs one member per iteration over the input of the given kind, with the
// source rewound and the member's counts reset before each; one compressor
// packs them all, as in a run.
template <typename Member>
void run_members(benchmark::State& state, int kind, Member member) {
    const std::string& input = input_for(kind);
    if (input.empty()) {
        state.SkipWithError("input not found");
        return;
    }
    SourceFile source(input);
    jov::Compressor compressor;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::rewind(source.file);
        jov::MemberCounts counts;
        member(compressor, source.file, counts);
        bytes += counts.original_size;
    }
    state.SetBytesProcessed(bytes);
}

const std::function<void()> NO_MARK = [] {};

void BM_FindMatches(benchmark::State& state, int kind) {
    run_members(state, kind, [](jov::Compressor& compressor, std::FILE* source, jov::MemberCounts& counts) {
        jov::MatchFinder& f = compressor.match_finder();
        compressor.begin_member(source, counts, NO_MARK);
        while (f.bytes_ahead > 0) {
            f.advance_position();
            benchmark::DoNotOptimize(f.found_pos);
        }
    });
}

void BM_CompressMember(benchmark::State& state, int kind) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    jov::TextStream text{sink, 0, 0};
    jov::TextPackedOutput out(text);
    run_members(state, kind, [&out](jov::Compressor& compressor, std::FILE* source, jov::MemberCounts& counts) {
        compressor.compress(source, counts, out, NO_MARK);
        benchmark::DoNotOptimize(counts.packed_size);
    });
    std::fclose(sink);
}

BENCHMARK_CAPTURE(BM_FindMatches, text, 0);
BENCHMARK_CAPTURE(BM_FindMatches, random, 1);
BENCHMARK_CAPTURE(BM_CompressMember, text, 0);
BENCHMARK_CAPTURE(BM_CompressMember, random, 1);

}  // namespace
