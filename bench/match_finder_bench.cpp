// Dictionary coder throughput. FindMatches runs the match finder alone over
// a whole input (one insertion per position, as the driver calls it);
// CompressMember runs the whole driver with the real block writer into
// /dev/null. Bytes processed are the plain bytes read; random data stops
// compress_member early, once the packed stream reaches the input's size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "jov/lz.h"
#include "jov/support.h"
#include "jov/transport.h"

namespace {

std::string text_input() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "data" / "interop" / "plain" /
                      "long.txt";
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

// Holds the input in a temporary file that serves as source_file.
struct SourceFile {
    explicit SourceFile(const std::string& bytes) : file(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    }
    ~SourceFile() { std::fclose(file); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    std::FILE* file;
};

// Runs one member per iteration over the input of the given kind, with
// source_file rewound and the member codec state reset before each; the
// progress dots go to /dev/null.
template <typename Member>
void run_members(benchmark::State& state, int kind, Member member) {
    const std::string& input = input_for(kind);
    if (input.empty()) {
        state.SkipWithError("input not found");
        return;
    }
    jov::build_crc_table();
    SourceFile source(input);
    std::FILE* dots = std::freopen("/dev/null", "w", stderr);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::rewind(source.file);
        jov::source_file = source.file;
        jov::original_size = 0;
        jov::packed_size = 0;
        jov::data_crc = 0;
        jov::incompressible = 0;
        member();
        bytes += jov::original_size;
    }
    state.SetBytesProcessed(bytes);
    benchmark::DoNotOptimize(dots);
}

void BM_FindMatches(benchmark::State& state, int kind) {
    run_members(state, kind, [] {
        jov::alloc_dictionary();
        jov::reset_dictionary();
        jov::bytes_ahead = static_cast<std::int16_t>(jov::read_plain_tracked(
            jov::text_window + jov::WINDOW_SIZE, jov::WINDOW_SIZE + jov::MAX_MATCH, jov::source_file));
        jov::found_len = 0;
        jov::scan_pos = static_cast<std::int16_t>(jov::WINDOW_SIZE);
        jov::insert_position();
        while (jov::bytes_ahead > 0) {
            jov::advance_position();
            benchmark::DoNotOptimize(jov::found_pos);
        }
    });
}

void BM_CompressMember(benchmark::State& state, int kind) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    run_members(state, kind, [sink] {
        jov::archive_out = jov::TextStream{sink, 0, 0};
        jov::compress_member();
        benchmark::DoNotOptimize(jov::packed_size);
    });
    std::fclose(sink);
}

BENCHMARK_CAPTURE(BM_FindMatches, text, 0);
BENCHMARK_CAPTURE(BM_FindMatches, random, 1);
BENCHMARK_CAPTURE(BM_CompressMember, text, 0);
BENCHMARK_CAPTURE(BM_CompressMember, random, 1);

}  // namespace
