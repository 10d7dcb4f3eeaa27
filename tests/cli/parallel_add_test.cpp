// Adding on several threads: whatever JOV_THREADS says, a and r write the
// same archive and the same messages, byte for byte, as on one thread.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli_util.h"
#include "file_rewriter.h"
#include "test_util.h"

namespace {

using jov_test::RunResult;
using jov_test::ScratchDir;
using jov_test::fs::path;

// Runs jov with JOV_THREADS set to threads ("" leaves it unset: as many
// threads as the processors it may use).
RunResult run_with_threads(const std::string& threads, const path& dir, const std::vector<std::string>& args,
                           const jov_test::RunOptions& options = {}) {
    const char* saved = std::getenv("JOV_THREADS");
    const std::string before = saved != nullptr ? saved : "";
    if (threads.empty()) {
        unsetenv("JOV_THREADS");
    } else {
        setenv("JOV_THREADS", threads.c_str(), 1);
    }
    RunResult run = jov_test::run_jov(dir, args, options);
    if (saved != nullptr) {
        setenv("JOV_THREADS", before.c_str(), 1);
    } else {
        unsetenv("JOV_THREADS");
    }
    return run;
}

struct Outcome {
    RunResult run;
    std::string archive;
};

// The same command in a fresh copy of the inputs for every thread count,
// each against the run on one thread.
void expect_same_for_every_thread_count(const std::function<void(const path&)>& make_inputs,
                                        const std::vector<std::string>& args, const std::string& archive) {
    std::vector<Outcome> outcomes;
    const std::vector<std::string> counts = {"1", "2", "8", ""};
    for (const std::string& threads : counts) {
        ScratchDir dir;
        make_inputs(dir.path());
        Outcome o{run_with_threads(threads, dir.path(), args), {}};
        o.archive = jov_test::read_file(dir / archive);
        outcomes.push_back(std::move(o));
    }
    const Outcome& one = outcomes[0];
    EXPECT_FALSE(one.archive.empty());
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        const std::string label = "JOV_THREADS=" + (counts[i].empty() ? std::string("(unset)") : counts[i]);
        EXPECT_EQ(outcomes[i].run.status, one.run.status) << label << "\n" << outcomes[i].run.err;
        EXPECT_EQ(outcomes[i].run.err, one.run.err) << label;
        EXPECT_TRUE(outcomes[i].archive == one.archive) << label << ": the archives differ";
    }
}

// Members around the window (8192), the first fill (8448) and the size up
// to which a member is always packed to its end (about 14,500 bytes);
// stored members, one stopped early by the cap and small ones behind it,
// whose window image it changes; names of every length, so that the bytes
// a shorter name leaves of a longer one's header vary; an empty member, a
// member too large to wait in memory, and a directory walked in order.
struct Sample {
    std::string name;
    std::string data;
};

// Bytes of four letters: text in which the window's bytes beyond a short
// member's end often decide a match.
std::string letters(std::size_t n, std::uint32_t seed) {
    std::string s = jov_test::random_bytes(n, seed);
    for (char& c : s) c = "abcd"[static_cast<unsigned char>(c) % 4];
    return s;
}

std::vector<Sample> many_members() {
    std::vector<Sample> s;
    const std::size_t sizes[] = {0, 1, 100, 8191, 8192, 8193, 8447, 8448, 8449, 14500, 14600, 16640, 20000, 70000};
    std::uint32_t seed = 1;
    for (std::size_t size : sizes) {
        s.push_back({std::string(1 + (seed * 7) % 40, static_cast<char>('a' + seed % 26)) + std::to_string(size),
                     jov_test::skewed_bytes(size, seed)});
        ++seed;
    }
    s.push_back({"r", jov_test::random_bytes(9000, 90)});  // stored, read whole
    // Stored, but only after the cap stops its packing in the random bytes:
    // the window it leaves is not the one its last bytes predict, and the
    // small members behind it find that window beyond their ends.
    s.push_back({"random-stopped-by-the-cap", jov_test::random_bytes(200000, 91) + letters(40000, 92)});
    for (int i = 0; i < 8; ++i) {
        s.push_back({std::string(static_cast<std::size_t>(1 + i * 7), 'x'), letters(300u + 500u * i, 93u + i)});
    }
    // A run of members stopped by the cap: each one's image is known only
    // once it is packed, and the next is packed again from it.
    for (int i = 0; i < 5; ++i) {
        s.push_back({"stopped" + std::to_string(i),
                     jov_test::random_bytes(30000u + 7000u * i, 110u + i) + letters(500, 120u + i)});
    }
    s.push_back({"after-stopped", letters(2000, 125)});
    s.push_back({"between", jov_test::random_bytes(300, 99)});
    s.push_back({"large", jov_test::skewed_bytes((16u << 20) + 5000u, 100)});
    s.push_back({"after-large", jov_test::skewed_bytes(3000, 101)});
    return s;
}

void write_samples(const path& dir, const std::vector<Sample>& samples) {
    for (const Sample& s : samples) jov_test::write_file(dir / s.name, s.data);
    jov_test::fs::create_directories(dir / "tree" / "sub");
    for (int i = 0; i < 12; ++i) {
        jov_test::write_file(dir / "tree" / jov_test::concatenated({"f", std::to_string(i)}),
                             jov_test::skewed_bytes(900u * i, 200u + i));
        jov_test::write_file(dir / "tree" / "sub" / std::string(static_cast<std::size_t>(i + 1), 'n'),
                             jov_test::random_bytes(40u * i, 300u + i));
    }
    // Messages between members keep their places.
    jov_test::fs::create_directory_symlink("sub", dir / "tree" / "link-to-sub");
    jov_test::fs::create_symlink("nowhere", dir / "tree" / "broken");
}

TEST(ParallelAdd, ManyMembersGiveTheSameArchiveAndMessages) {
    const std::vector<Sample> samples = many_members();
    std::vector<std::string> args = {"a", "many.jov"};
    for (const Sample& s : samples) args.push_back(s.name);
    args.insert(args.begin() + 10, "tree");  // a walk among the named files
    args.push_back("absent");
    expect_same_for_every_thread_count([&](const path& dir) { write_samples(dir, samples); }, args, "many.jov");
}

// A tree of random files, each stored after the cap stops its packing:
// every member leaves an image known only once it is packed, and none
// depends on the image before it. And one of text and random files in
// turn, with small text files behind some random ones: those find the
// image a stopped member left beyond their ends.
TEST(ParallelAdd, TreesOfStoppedMembersGiveTheSameArchiveAndMessages) {
    const auto make = [](const path& dir) {
        jov_test::fs::create_directories(dir / "random");
        jov_test::fs::create_directories(dir / "alternating");
        for (std::uint32_t i = 0; i < 12; ++i) {
            const std::string n = std::to_string(10 + i);
            jov_test::write_file(dir / "random" / ("r" + n), jov_test::random_bytes(150000 + 1000 * i, 600 + i));
            jov_test::write_file(dir / "alternating" / ("m" + n + "a"), letters(100000 + 3000 * i, 700 + i));
            jov_test::write_file(dir / "alternating" / ("m" + n + "b"),
                                 jov_test::random_bytes(100000 + 5000 * i, 800 + i));
            if (i % 3 == 0) {
                jov_test::write_file(dir / "alternating" / ("m" + n + "c"), letters(500 + 700 * i, 900 + i));
            }
        }
    };
    expect_same_for_every_thread_count(make, {"a", "trees.jov", "random", "alternating"}, "trees.jov");
}

// A file that cannot be taken still leaves its name in the header image,
// where the next, shorter name's provisional header finds it.
TEST(ParallelAdd, AFileTooLargeLeavesItsNameAsOnOneThread) {
    const auto make = [](const path& dir) {
        jov_test::write_file(dir / "a-rather-long-first-name.txt", jov_test::skewed_bytes(5000, 1));
        jov_test::write_file(dir / "an-even-longer-name-of-a-file-too-large", "");
        std::error_code ec;
        jov_test::fs::resize_file(dir / "an-even-longer-name-of-a-file-too-large", 0x100000000ull, ec);
        for (int i = 0; i < 6; ++i) {
            jov_test::write_file(dir / std::string(static_cast<std::size_t>(i + 1), 'q'),
                                 jov_test::skewed_bytes(2000u + 10u * i, 5u + i));
        }
    };
    std::vector<std::string> args = {"a", "big.jov", "a-rather-long-first-name.txt",
                                     "an-even-longer-name-of-a-file-too-large"};
    for (int i = 0; i < 6; ++i) args.push_back(std::string(static_cast<std::size_t>(i + 1), 'q'));
    expect_same_for_every_thread_count(make, args, "big.jov");
}

TEST(ParallelAdd, ReplacingSeveralMembersGivesTheSameArchive) {
    const std::vector<Sample> samples = many_members();
    const auto make = [&](const path& dir) {
        std::vector<std::string> args = {"a", "old.jov"};
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            jov_test::write_file(dir / samples[i].name, samples[i].data.substr(0, samples[i].data.size() / 2));
            args.push_back(samples[i].name);
        }
        ASSERT_EQ(run_with_threads("1", dir, args).status, 0);
        for (std::size_t i = 0; i < samples.size(); i += 2)
            jov_test::write_file(dir / samples[i].name, samples[i].data);
    };
    expect_same_for_every_thread_count(make, {"r", "old.jov"}, "old.jov");
}

// The threads of a run of a with JOV_THREADS set to threads ("": unset),
// started on the CPUs given (a run inherits the affinity mask of the thread
// that starts it): counted while it packs a member too large to wait,
// after the members before it, when every worker it started waits for
// work.
int threads_of_a_run_on(const std::vector<int>& cpus, const std::string& threads_setting) {
    ScratchDir dir;
    jov_test::fs::create_directory(dir / "small");
    for (int i = 0; i < 20; ++i) {
        jov_test::write_file(dir / "small" / jov_test::concatenated({"f", std::to_string(i)}),
                             jov_test::skewed_bytes(20000, 400u + i));
    }
    jov_test::write_file(dir / "big.bin", jov_test::skewed_bytes((16u << 20) + 1000u, 420));
    cpu_set_t saved;
    cpu_set_t set;
    CPU_ZERO(&saved);
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    int threads = -1;
    jov_test::RunOptions options;
    options.trigger_err = "Adding big.bin .";
    options.on_trigger = [&threads](int pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("State:") && line.find('Z') != std::string::npos) break;  // ended already
            if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
        }
    };
    const RunResult run = run_with_threads(threads_setting, dir.path(), {"a", "out.jov", "small", "big.bin"}, options);
    sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(run.status, 0) << run.err;
    return threads;
}

// As taskset -c does: a run that may use one CPU packs on its own thread
// alone, as JOV_THREADS=1 does, and one that may use two starts as many
// threads as JOV_THREADS=2 does (a sanitizer's own threads count in both).
TEST(ParallelAdd, ThreadsFollowTheCpusTheRunMayUse) {
    const std::vector<int> cpus = jov_test::allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const int alone = threads_of_a_run_on(cpus, "1");
    ASSERT_GE(alone, 1);
    EXPECT_EQ(threads_of_a_run_on({cpus.back()}, ""), alone);
    if (cpus.size() >= 2) {
        const int two = threads_of_a_run_on(cpus, "2");
        EXPECT_GE(two, alone + 2);
        EXPECT_EQ(threads_of_a_run_on({cpus[0], cpus[1]}, ""), two);
    }
}

// Large members, whose matches are searched on several threads, chunk by
// chunk: text, C++ source, a binary, random bytes (stopped by the cap),
// zeros and a repeated pattern, at sizes around the threshold (1 MiB) and
// the chunks' boundaries, with small members between them whose windows
// the large ones leave, and one too large to wait in memory.
std::vector<Sample> large_members() {
    const std::string text = jov_test::read_file(jov_test::interop_dir() / "plain" / "long.txt");
    std::string source;
    for (const char* file : {"lib/lz/compress.cpp", "lib/lz/match_finder.cpp", "lib/huffman/block_writer.cpp",
                             "lib/parallel/member_packer.cpp", "lib/archive/write_member.cpp"}) {
        source += jov_test::read_file(path(JOV_SOURCE_DIR) / file);
    }
    const std::string binary = jov_test::read_file(JOV_BINARY);
    const auto repeated = jov_test::repeated_to;
    std::vector<Sample> s;
    s.push_back({"text", repeated(text, 3u << 20)});
    s.push_back({"small-after-text", letters(3000, 1)});
    s.push_back({"source", repeated(source, (1u << 20) + 1)});
    s.push_back({"binary", repeated(binary, (2u << 20) + 8191)});
    s.push_back({"below-the-threshold", repeated(text, (1u << 20) - 1)});
    s.push_back({"random", jov_test::random_bytes(1500000, 2) + letters(300000, 3)});
    s.push_back({"short-after-random", letters(700, 4)});
    s.push_back({"zeros", std::string(1u << 20, '\0')});
    s.push_back({"pattern", repeated("abcabd" + letters(61, 5), (1u << 20) + 256 * 1024 + 255)});
    s.push_back({"larger-than-a-waiting-member", repeated(text + letters(5000, 6), (17u << 20) + 3)});
    s.push_back({"last", letters(100, 7)});
    return s;
}

TEST(ParallelAdd, LargeMembersSearchedOnSeveralThreadsGiveTheSameArchive) {
    const std::vector<Sample> samples = large_members();
    std::vector<std::string> args = {"a", "large.jov"};
    for (const Sample& s : samples) args.push_back(s.name);
    expect_same_for_every_thread_count([&](const path& dir) { write_samples(dir, samples); }, args, "large.jov");
}

TEST(ParallelAdd, ReplacingLargeMembersGivesTheSameArchive) {
    const std::vector<Sample> samples = large_members();
    const auto make = [&](const path& dir) {
        std::vector<std::string> args = {"a", "old.jov"};
        for (const Sample& s : samples) {
            jov_test::write_file(dir / s.name, s.data.substr(0, s.data.size() / 3));
            args.push_back(s.name);
        }
        ASSERT_EQ(run_with_threads("1", dir, args).status, 0);
        for (std::size_t i = 0; i < samples.size(); i += 2)
            jov_test::write_file(dir / samples[i].name, samples[i].data);
    };
    expect_same_for_every_thread_count(make, {"r", "old.jov"}, "old.jov");
}

// A large file that another thread keeps rewriting in place while a packs
// it on eight threads, at two paces: the archive tests whole, and the file
// it extracts to, added on one thread under the same name in the same
// place, gives the same archive, output and messages.
TEST(ParallelAdd, AFileRewrittenWhileItIsAddedGivesTheArchiveOfWhatWasRead) {
    const std::string text =
        jov_test::repeated_to(jov_test::read_file(jov_test::interop_dir() / "plain" / "long.txt"), 6u << 20);
    for (const int pause_us : {0, 1000}) {
        const std::string what = "pause " + std::to_string(pause_us) + " us";
        ScratchDir first;
        jov_test::write_file(first / "moving.txt", text);
        RunResult added;
        {
            jov_test::FileRewriter rewriter(first / "moving.txt", text.size(), 3000, text,
                                            std::chrono::microseconds(pause_us));
            added = run_with_threads("8", first.path(), {"a", "moving.jov", "moving.txt"});
        }
        ASSERT_EQ(added.status, 0) << what << "\n" << added.err;
        const RunResult tested = run_with_threads("8", first.path(), {"t", "moving.jov"});
        EXPECT_EQ(tested.status, 0) << what << "\n" << tested.err;

        ScratchDir second;
        const RunResult extracted = run_with_threads("8", second.path(), {"x", (first / "moving.jov").string()});
        ASSERT_EQ(extracted.status, 0) << what << "\n" << extracted.err;
        ASSERT_EQ(jov_test::entry_names(second.path()), std::set<std::string>{"moving.txt"}) << what;
        const RunResult again = run_with_threads("1", second.path(), {"a", "moving.jov", "moving.txt"});
        EXPECT_EQ(again.status, added.status) << what;
        EXPECT_EQ(again.out, added.out) << what;
        EXPECT_EQ(again.err, added.err) << what;
        EXPECT_TRUE(jov_test::read_file(second / "moving.jov") == jov_test::read_file(first / "moving.jov"))
            << what << ": the archives differ";
    }
}

}  // namespace
