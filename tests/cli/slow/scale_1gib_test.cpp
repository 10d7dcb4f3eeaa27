// A member of 1 GiB is added, listed and extracted exactly, and the
// program's memory stays flat: its peak resident size for the 1 GiB member
// is that for a 1 MiB member, give or take a few pages of buffers. Adding
// runs on four threads: a member searched on several threads holds one
// chunk more than it has threads, and one of 1 MiB already fills five.
// Labelled "slow": it writes about 2.5 GB of files and packs 1 GiB.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "cli_util.h"

namespace {

using namespace jov_test;

constexpr std::size_t CHUNK = 1u << 20;
constexpr std::size_t CHUNKS = 1024;  // 1 GiB in all
constexpr long MEMORY_SLACK_KB = 8 * 1024;

std::string chunk(std::size_t i) { return skewed_bytes(CHUNK, static_cast<std::uint32_t>(1000 + i)); }

void write_chunks(const fs::path& path, std::size_t count) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string c = chunk(i);
        out.write(c.data(), static_cast<std::streamsize>(c.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Index of the first chunk that differs from the generated data, or count
// when the file holds exactly count chunks of it.
std::size_t first_wrong_chunk(const fs::path& path, std::size_t count) {
    if (fs::file_size(path) != count * CHUNK) return 0;
    std::ifstream in(path, std::ios::binary);
    std::string got(CHUNK, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        in.read(got.data(), static_cast<std::streamsize>(CHUNK));
        if (!in || got != chunk(i)) return i;
    }
    return count;
}

struct Peaks {
    long add_kb, list_kb, extract_kb;
};

// a, l and x of one member of count chunks in a directory of its own.
Peaks round_trip(std::size_t count) {
    ScratchDir dir;
    write_chunks(dir / "data.bin", count);
    RunOptions options;
    options.timeout_seconds = 3600;
    RunOptions add_options = options;
    add_options.environment = {"JOV_THREADS=4"};
    const RunResult added = run_jov(dir.path(), {"a", "data.arc", "data.bin"}, add_options);
    EXPECT_EQ(added.status, 0) << added.err.substr(0, 200);
    fs::remove(dir / "data.bin");
    std::cout << "archive text of " << count << " MiB: " << fs::file_size(dir / "data.arc") << " bytes\n";

    const RunResult listed = run_jov(dir.path(), {"l", "data.arc"}, options);
    char line[64];
    std::snprintf(line, sizeof line, "%-14s %10zu ", "data.bin", count * CHUNK);
    EXPECT_NE(listed.out.find(line), std::string::npos) << listed.err;

    const RunResult extracted = run_jov(dir.path(), {"x", "data.arc"}, options);
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(extracted.err.find("CRC error"), std::string::npos);
    EXPECT_EQ(first_wrong_chunk(dir / "data.bin", count), count);
    return {added.max_rss_kb, listed.max_rss_kb, extracted.max_rss_kb};
}

TEST(OneGibMember, IsAddedListedAndExtractedWithFlatMemory) {
    const Peaks small = round_trip(1);
    const Peaks large = round_trip(CHUNKS);
    std::cout << "peak resident KiB for 1 MiB / 1 GiB: a " << small.add_kb << " / " << large.add_kb << ", l "
              << small.list_kb << " / " << large.list_kb << ", x " << small.extract_kb << " / " << large.extract_kb
              << "\n";
    EXPECT_LE(large.add_kb, small.add_kb + MEMORY_SLACK_KB);
    EXPECT_LE(large.list_kb, small.list_kb + MEMORY_SLACK_KB);
    EXPECT_LE(large.extract_kb, small.extract_kb + MEMORY_SLACK_KB);
}

}  // namespace
