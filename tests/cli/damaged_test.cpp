// Damaged and hostile archives: whatever the text of an archive holds, l, x
// and p end with a clear message or a clean result within a few seconds,
// never by a signal, and x writes nothing outside the directory it runs in.
// Names taken from an archive reach the terminal with their control bytes
// shown as '?', while the files created bear the names as stored.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

constexpr int RUN_TIMEOUT_SECONDS = 10;

// The messages with which a run may end in failure (status 1).
constexpr std::array<const char*, 6> FATAL_MESSAGES = {"Header sum error", "Bad header",  "Bad table",
                                                       "Can't read",       "Can't write", "Out of memory"};

// A run ended cleanly: status 0 or 2 after the final report, or status 1
// after one of the fatal messages on a line of its own.
void expect_clean_end(const RunResult& run, const std::string& command) {
    SCOPED_TRACE("command " + command);
    ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 2) << "status " << run.status << "\n" << run.err;
    if (run.status == 1) {
        const bool known = std::any_of(FATAL_MESSAGES.begin(), FATAL_MESSAGES.end(),
                                       [&](const char* m) { return run.err.ends_with("\n" + std::string(m) + "\n"); });
        EXPECT_TRUE(known) << run.err;
    } else {
        // l reports on standard output, with its listing.
        const std::string& report = command.starts_with("l") ? run.out : run.err;
        EXPECT_TRUE(report.ends_with(" file(s) processed.\n")) << report;
    }
}

RunOptions no_input() {
    RunOptions options;
    options.close_stdin = true;
    options.timeout_seconds = RUN_TIMEOUT_SECONDS;
    return options;
}

// A scratch directory holding the archive under test and a subdirectory
// "work" in which every command runs, so that anything written beside the
// work directory shows in the parent.
class Sandbox {
public:
    Sandbox() { fs::create_directory(work()); }
    fs::path work() const { return dir_ / "work"; }
    fs::path archive() const { return dir_ / "damaged.arc"; }

    struct Runs {
        RunResult list, extract, print;
    };

    // l, x and p on the given archive text; x starts in an empty work
    // directory, and afterwards only regular files and the directories that
    // hold them may lie there.
    Runs run_all(const std::string& text) {
        write_file(archive(), text);
        for (const auto& entry : fs::directory_iterator(work())) fs::remove_all(entry.path());
        Runs runs;
        runs.list = run_jov(work(), {"l", "../damaged.arc"}, no_input());
        expect_clean_end(runs.list, "l");
        runs.extract = run_jov(work(), {"x", "../damaged.arc"}, no_input());
        expect_clean_end(runs.extract, "x");
        runs.print = run_jov(work(), {"p", "../damaged.arc"}, no_input());
        expect_clean_end(runs.print, "p");
        expect_only_work_changed();
        return runs;
    }

    // d of one member: a failure leaves the archive as it was, a success
    // leaves one that reads cleanly; either way no temporary file stays.
    void delete_from(const std::string& text) {
        write_file(archive(), text);
        const RunResult deleted = run_jov(work(), {"d", "../damaged.arc", "noise.bin"}, no_input());
        expect_clean_end(deleted, "d");
        if (deleted.status != 0) {
            EXPECT_TRUE(read_file(archive()) == text) << "the old archive changed";
        }
        expect_only_work_changed();
        expect_clean_end(run_jov(work(), {"l", "../damaged.arc"}, no_input()), "l after d");
    }

private:
    void expect_only_work_changed() const {
        EXPECT_EQ(entry_names(dir_.path()), (std::set<std::string>{"damaged.arc", "work"}));
        for (const auto& entry : fs::recursive_directory_iterator(work())) {
            EXPECT_TRUE(!entry.is_symlink() && (entry.is_regular_file() || entry.is_directory())) << entry.path();
        }
    }

    ScratchDir dir_;
};

// An archive of three members made by the program itself: a packed text,
// a stored run of random bytes and another packed text.
struct SmallArchive {
    std::vector<std::string> names{"alpha.txt", "noise.bin", "gamma.txt"};
    std::vector<std::string> contents;
    std::string text;
    // Text offsets just past each member's closing line end.
    std::vector<std::size_t> member_ends;
};

std::string prose(int lines, int seed) {
    static const char* WORDS[] = {"mail", "archive", "text", "line", "seven", "bit", "member", "header"};
    std::string out;
    for (int i = 0; i < lines; ++i) {
        for (int w = 0; w < 6; ++w) out += std::string(WORDS[(i * 7 + w * 3 + seed) % 8]) + (w < 5 ? " " : "\n");
    }
    return out;
}

const SmallArchive& small_archive() {
    static const SmallArchive archive = [] {
        SmallArchive a;
        a.contents = {skewed_bytes(6000, 1), random_bytes(600, 77), prose(40, 5)};
        ScratchDir dir;
        for (std::size_t i = 0; i < a.names.size(); ++i) write_file(dir / a.names[i], a.contents[i]);
        const RunResult made = run_jov(dir.path(), {"a", "small.arc", a.names[0], a.names[1], a.names[2]});
        if (made.status != 0) throw std::runtime_error("could not make the archive: " + made.err);
        a.text = read_file(dir / "small.arc");
        // Every added member ends its own line, which is shorter than a full
        // line of 60 characters (or empty after a full one).
        std::size_t pos = a.text.find('\n') + 1;
        while (pos < a.text.size() && a.member_ends.size() < a.names.size()) {
            const std::size_t end = a.text.find('\n', pos);
            if (end - pos < 60) a.member_ends.push_back(end + 1);
            pos = end + 1;
        }
        return a;
    }();
    return archive;
}

TEST(SmallArchiveFixture, HasOneStoredAndTwoPackedMembers) {
    const SmallArchive& a = small_archive();
    ScratchDir dir;
    write_file(dir / "small.arc", a.text);
    const RunResult listed = run_jov(dir.path(), {"l", "small.arc"});
    const char* methods[] = {"-lh5-", "-lh0-", "-lh5-"};
    for (std::size_t m = 0; m < a.names.size(); ++m) {
        char line[80];
        std::snprintf(line, sizeof line, "%-14s %10zu %04X %s\n", a.names[m].c_str(), a.contents[m].size(),
                      static_cast<unsigned>(crc16(a.contents[m])), methods[m]);
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.err;
    }
    ASSERT_EQ(a.member_ends.size(), 3u);
    EXPECT_GT(a.text.size(), 1500u);
    EXPECT_LT(a.text.size(), 2500u);
}

// Truncation at every character of the archive, in shards that ctest can
// run side by side. Members that lie wholly before the cut still extract
// and print exactly.
class Truncation : public ::testing::TestWithParam<int> {};
constexpr int TRUNCATION_SHARDS = 8;
// Sanitizer builds run every fourth cut and fewer damaged archives: each
// run of the binary costs ten times as much there.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t CUT_STRIDE = 4 * TRUNCATION_SHARDS;
constexpr std::uint32_t DAMAGE_CASES = 120;
#else
constexpr std::size_t CUT_STRIDE = TRUNCATION_SHARDS;
constexpr std::uint32_t DAMAGE_CASES = 300;
#endif

TEST_P(Truncation, EveryCutEndsCleanlyAndKeepsTheMembersBeforeIt) {
    const SmallArchive& a = small_archive();
    Sandbox box;
    for (std::size_t cut = static_cast<std::size_t>(GetParam()); cut < a.text.size(); cut += CUT_STRIDE) {
        SCOPED_TRACE("archive cut after " + std::to_string(cut) + " of " + std::to_string(a.text.size()) +
                     " characters");
        const Sandbox::Runs runs = box.run_all(a.text.substr(0, cut));
        std::string printed;
        for (std::size_t m = 0; m < a.names.size() && a.member_ends[m] <= cut; ++m) {
            const fs::path file = box.work() / a.names[m];
            ASSERT_TRUE(fs::exists(file)) << a.names[m] << "\n" << runs.extract.err;
            // p ran after x; x's files are still there.
            EXPECT_EQ(read_file(file), a.contents[m]) << a.names[m];
            printed += a.contents[m];
        }
        EXPECT_EQ(runs.print.out.substr(0, printed.size()), printed);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Truncation, ::testing::Range(0, TRUNCATION_SHARDS));

// Seeded random damage: characters replaced, inserted and deleted, one to
// four edits per archive; l, x, p and then d on each. The seed is in the
// trace of any failure.
std::string damaged(const std::string& text, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    std::string out = text;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
        const std::size_t pos = next() % out.size();
        // Mostly characters that carry meaning in archive text; now and then
        // any byte at all.
        const std::uint32_t r = next();
        const char c = r % 8 == 0 ? static_cast<char>(r >> 8) : static_cast<char>('!' + (r >> 8) % 94);
        switch (next() % 3) {
            case 0:
                out[pos] = c;
                break;
            case 1:
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), c);
                break;
            default:
                out.erase(pos, 1);
                break;
        }
    }
    return out;
}

class RandomDamage : public ::testing::TestWithParam<int> {};
constexpr int DAMAGE_SHARDS = 4;

TEST_P(RandomDamage, EveryDamagedArchiveEndsCleanly) {
    const SmallArchive& a = small_archive();
    Sandbox box;
    for (std::uint32_t seed = static_cast<std::uint32_t>(GetParam()); seed < DAMAGE_CASES; seed += DAMAGE_SHARDS) {
        SCOPED_TRACE("damage seed " + std::to_string(seed));
        const std::string text = damaged(a.text, seed);
        if (text == a.text) continue;  // the edits undid each other
        box.run_all(text);
        box.delete_from(text);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomDamage, ::testing::Range(0, DAMAGE_SHARDS));

// Hostile archives, made with the test-side builder: each must end as the
// case says, with nothing written outside the work directory.
struct HostileCase {
    const char* label;
    std::vector<MemberSpec> members;
    ArchiveOptions options;
    int extract_status;           // -1: any clean end
    const char* extract_message;  // a text that x writes on the error stream
    std::size_t cut_chars = 0;    // characters taken off the end of the text
};

std::vector<HostileCase> hostile_cases() {
    MemberSpec bad_length{"short", "data"};
    bad_length.name_length = 40;
    MemberSpec runaway_extended{"ext.txt", "abc"};
    runaway_extended.extended_headers = {std::string(1, '\x01') + std::string(200, 'e')};
    MemberSpec huge_packed{"huge.bin", std::string("\xff\xff\xff\xff", 4), "-lh5-"};
    huge_packed.original_size = 0xFFFFFFFFu;
    MemberSpec huge_stored{"stored.bin", "only these bytes"};
    huge_stored.original_size = 0xFFFFFFFFu;
    return {
        // Standard input is closed: no new name is given, which is status 2.
        {"ParentDirectory", {{"../escape.txt", "outside"}, {"kept.txt", "kept"}}, {}, 2, "Can't open ../escape.txt\n"},
        {"DeepParent", {{"sub/../../escape.txt", "outside"}}, {}, 2, "Not extracted\n"},
        {"AbsolutePath", {{"/tmp/jov-hostile-absolute.txt", "outside"}}, {}, 2, "Not extracted\n"},
        {"NestedName", {{"nodir/file.txt", "x"}}, {}, 0, "Extracting nodir/file.txt .\n"},
        {"EmptyName", {{"", "nameless"}}, {}, 2, "Can't open \nNew filename: Not extracted\n"},
        {"DotName", {{".", "dot"}}, {}, 2, "Not extracted\n"},
        {"TrailingSlash", {{"dir/", "dir"}}, {}, 2, "Can't open dir/\nNew filename: Not extracted\n"},
        {"NameLengthBeyondHeader", {bad_length}, {}, 1, "\nBad header\n"},
        {"ExtendedHeaderRunsOffTheText", {runaway_extended}, {}, 1, "\nCan't read\n", 150},
        {"HugeOriginalSizeOfPackedMember", {huge_packed}, {}, -1, ""},
        {"HugeOriginalSizeOfStoredMember", {huge_stored}, {}, 2, "CRC error\n"},
    };
}

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsAsExpectedAndWritesOnlyInItsDirectory) {
    const HostileCase& c = GetParam();
    Sandbox box;
    const std::string text = build_archive(c.members, c.options);
    const Sandbox::Runs runs = box.run_all(text.substr(0, text.size() - c.cut_chars));
    if (c.extract_status >= 0) {
        EXPECT_EQ(runs.extract.status, c.extract_status) << runs.extract.err;
    }
    EXPECT_NE(runs.extract.err.find(c.extract_message), std::string::npos) << runs.extract.err;
    EXPECT_FALSE(fs::exists("/tmp/jov-hostile-absolute.txt"));
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

std::string hostile_label(const ::testing::TestParamInfo<HostileCase>& param) { return param.param.label; }

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostile_cases()), hostile_label);

TEST(HostileName, ParentDirectoryNameIsRefusedButTheNextMemberExtracts) {
    Sandbox box;
    box.run_all(build_archive({{"../escape.txt", "outside"}, {"kept.txt", "kept"}}));
    EXPECT_EQ(read_file(box.work() / "kept.txt"), "kept");
    EXPECT_EQ(entry_names(box.work()), std::set<std::string>{"kept.txt"});
}

// The end of the text inside a stored member's data: the file holds what
// the text holds, nothing made up, and the CRC comparison reports it.
TEST(StoredDataCutShort, IsWrittenOnlyAsFarAsTheTextHoldsIt) {
    const MemberSpec member{"cut.bin", random_bytes(12000, 3)};
    const std::string whole = build_archive({member});
    const std::string text = whole.substr(0, whole.size() - 7000);
    const std::string held = archive_byte_stream(text).substr(2u + header_size_of(member));
    ASSERT_GT(held.size(), 4000u);
    Sandbox box;
    const Sandbox::Runs runs = box.run_all(text);
    EXPECT_EQ(read_file(box.work() / "cut.bin"), held);
    EXPECT_EQ(runs.print.out, held);
    EXPECT_EQ(runs.extract.status, 2);
    EXPECT_NE(runs.extract.err.find("Extracting cut.bin .\nCRC error\n"), std::string::npos) << runs.extract.err;
    EXPECT_EQ(runs.print.status, 2);
    EXPECT_NE(runs.print.err.find("===== cut.bin =====\n\nCRC error\n"), std::string::npos) << runs.print.err;
}

// A packed member that ends the run with "Bad table" many chunks in: x
// leaves a file of exactly the chunks it marked, and p prints the same
// bytes, whatever blocks the writes behind the chunks take. The damage
// is a stretch of the member's text overwritten late in the member.
TEST(BadTableLateInAMember, LeavesTheChunksMarkedBeforeIt) {
    const std::string content = skewed_bytes(600000, 8);
    ScratchDir made;
    write_file(made / "late.bin", content);
    ASSERT_EQ(run_jov(made.path(), {"a", "late.arc", "late.bin"}).status, 0);
    const std::string whole = read_file(made / "late.arc");
    const std::size_t data_start = whole.find('\n', whole.find('\n') + 1);
    bool met = false;
    for (std::size_t percent = 60; percent < 95 && !met; percent += 5) {
        std::string text = whole;
        const std::size_t at = data_start + (whole.size() - data_start) * percent / 100;
        for (std::size_t k = at; k < at + 300 && k < text.size(); ++k) {
            if (text[k] != '\n') text[k] = static_cast<char>('$' + (k * 37) % 91);
        }
        Sandbox box;
        const Sandbox::Runs runs = box.run_all(text);
        if (!runs.extract.err.ends_with("\nBad table\n")) continue;
        met = true;
        SCOPED_TRACE(percent);
        const std::string line = "Extracting late.bin ";
        const std::size_t from = runs.extract.err.find(line);
        ASSERT_NE(from, std::string::npos) << runs.extract.err;
        const auto first_mark = runs.extract.err.begin() + static_cast<std::ptrdiff_t>(from + line.size());
        const auto marks = static_cast<std::size_t>(std::count(first_mark, runs.extract.err.end(), '.'));
        const std::string file = read_file(box.work() / "late.bin");
        EXPECT_GT(marks, 16u);
        EXPECT_EQ(file.size(), marks * 8192);
        EXPECT_EQ(file.substr(0, 8192), content.substr(0, 8192));
        EXPECT_EQ(runs.print.out, file);
    }
    EXPECT_TRUE(met) << "no damage ended in Bad table";
}

// ---- Names on the terminal ----

bool has_escape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

TEST(TerminalNames, ControlBytesOfANameShowAsQuestionMarksInEveryMessage) {
    const fs::path archive = interop_dir() / "text" / "regression__badterm.txt";
    const std::string stored_name = "\x1b]2;malicious\x07\n";
    const std::string shown = "?]2;malicious??";
    ScratchDir dir;

    const RunResult listed = run_jov(dir.path(), {"l", archive.string()});
    EXPECT_NE(listed.out.find("------\n" + shown + "\n                        0 0000 -lh1-\n"), std::string::npos)
        << listed.err;

    RunOptions none;
    none.close_stdin = true;
    const RunResult extracted = run_jov(dir.path(), {"x", archive.string()}, none);
    EXPECT_NE(extracted.err.find("Extracting " + shown + " Unknown method: 49\n"), std::string::npos) << extracted.err;
    EXPECT_TRUE(fs::exists(dir / stored_name));
    EXPECT_EQ(extracted.status, 2);

    RunOptions decline;
    decline.input = "n\n";
    const RunResult again = run_jov(dir.path(), {"x", archive.string()}, decline);
    EXPECT_NE(again.err.find("File " + shown + " already exists.  Overwrite it?  \nNot extracted\n"), std::string::npos)
        << again.err;

    const RunResult printed = run_jov(dir.path(), {"p", archive.string()});
    EXPECT_NE(printed.err.find("===== " + shown + " =====\n"), std::string::npos) << printed.err;

    for (const RunResult* run : {&listed, &extracted, &again, &printed}) EXPECT_FALSE(has_escape(run->err));
}

TEST(TerminalNames, NewFilenamePromptShowsTheStoredNameSafely) {
    ScratchDir dir;
    write_file(dir / "bad.arc", build_archive({{"nodir/\x1b[2J\x1b[H.txt", "payload"}}));
    write_file(dir / "nodir", "a file where the name needs a directory\n");
    RunOptions answer;
    answer.input = "saved.txt\n";
    const RunResult run = run_jov(dir.path(), {"x", "bad.arc"}, answer);
    EXPECT_NE(run.err.find("Can't open nodir/?[2J?[H.txt: Not a directory\nNew filename: Extracting saved.txt .\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir / "saved.txt"), "payload");
    EXPECT_FALSE(has_escape(run.err));
}

TEST(TerminalNames, AddingAndReplacingShowTheNameSafelyAndKeepItAsStored) {
    ScratchDir dir;
    const std::string name = "r\x1b[1mx\x7f.txt";
    write_file(dir / name, "first");
    const RunResult added = run_jov(dir.path(), {"a", "n.arc", name});
    EXPECT_NE(added.err.find("Adding r?[1mx?.txt "), std::string::npos) << added.err;
    write_file(dir / name, "second version");
    const RunResult replaced = run_jov(dir.path(), {"r", "n.arc"});
    EXPECT_NE(replaced.err.find("Replacing r?[1mx?.txt "), std::string::npos) << replaced.err;
    fs::remove(dir / name);
    const RunResult extracted = run_jov(dir.path(), {"x", "n.arc"});
    EXPECT_EQ(read_file(dir / name), "second version");
    for (const RunResult* run : {&added, &replaced, &extracted}) {
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_FALSE(has_escape(run->err));
    }
}

// One '?' per control byte keeps the listing's columns: a short name is
// padded to 14 characters, and the method shows safely too.
TEST(TerminalNames, ListingKeepsItsColumns) {
    ScratchDir dir;
    MemberSpec tabbed{"tab\there\x1b", "12345"};
    MemberSpec odd_method{"m.txt", "", "-l\x1b[m"};
    write_file(dir / "cols.arc", build_archive({tabbed, odd_method}));
    const RunResult listed = run_jov(dir.path(), {"l", "cols.arc"});
    char expected[128];
    std::snprintf(expected, sizeof expected, "tab?here?      %10u %04X -lh0-\nm.txt          %10u 0000 -l?[m\n", 5u,
                  static_cast<unsigned>(crc16("12345")), 0u);
    EXPECT_NE(listed.out.find(expected), std::string::npos) << listed.err;
    EXPECT_FALSE(has_escape(listed.out));
}

TEST(TerminalNames, TitleLineIsEchoedSafely) {
    ScratchDir dir;
    ArchiveOptions options;
    options.title = "\x1b]0;owned\x07JOV e-mailable archive: t.arc";
    write_file(dir / "t.arc", build_archive({{"a.txt", "a"}}, options));
    const RunResult listed = run_jov(dir.path(), {"l", "t.arc"});
    const std::string echo = "\n?]0;owned?JOV e-mailable archive: t.arc\n\n";
    EXPECT_EQ(listed.out.substr(0, echo.size()), echo) << listed.err;
    EXPECT_FALSE(has_escape(listed.out));
}

}  // namespace
