// Updates that survive a crash of the machine: a, r and d flush the new
// archive to the disk before the rename puts it in the old one's place, and
// the directory after it. The runs are traced by a preloaded library
// (tests/shim/sync_trace.cpp) that logs each flush and rename with the
// paths it reached, and makes a flush fail on request.
//
// Preloading a library ahead of a sanitizer's runtime stops the sanitized
// binary at its start, so the sanitizer builds have no trace library and
// skip these tests.
#include <algorithm>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

#ifdef JOV_SYNC_TRACE
constexpr const char* TRACE_LIBRARY = JOV_SYNC_TRACE;
#else
constexpr const char* TRACE_LIBRARY = "";
#endif

#define SKIP_WITHOUT_TRACE() \
    if (TRACE_LIBRARY[0] == '\0') GTEST_SKIP() << "no trace library in a sanitizer build"

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool is_flush(const std::string& call) {
    return call.starts_with("fsync ") || call.starts_with("fdatasync ") || call.starts_with("syncfs ");
}

struct TracedRun {
    RunResult run;
    std::vector<std::string> calls;  // the trace library's log, a call a line
};

// Runs jov in dir with the trace library preloaded; fail is "", "file" or
// "directory" (the kind of descriptor whose flushes fail).
TracedRun run_traced(const fs::path& dir, const std::vector<std::string>& args, const std::string& fail = "",
                     RunOptions options = {}) {
    ScratchDir log_dir;
    // Open to a run under another user.
    fs::permissions(log_dir.path(), fs::perms::all);
    const fs::path log = log_dir / "trace.log";
    options.environment.push_back(std::string("LD_PRELOAD=") + TRACE_LIBRARY);
    options.environment.push_back("JOV_SYNC_TRACE_LOG=" + log.string());
    options.environment.push_back("JOV_SYNC_TRACE_FAIL=" + fail);
    TracedRun traced;
    traced.run = run_jov(dir, args, options);
    if (fs::exists(log)) traced.calls = lines_of(read_file(log));
    return traced;
}

// A directory with "old.arc" of three members, the files they came from
// (one.txt changed since), a file "new.txt" to add, and "sub/inner.arc"
// reached through the link "link.arc".
class UpdateDir {
public:
    UpdateDir() {
        write_file(dir_ / "one.txt", skewed_bytes(9000, 3));
        write_file(dir_ / "two.bin", random_bytes(3000, 5));
        write_file(dir_ / "three.txt", skewed_bytes(6000, 4));
        fs::create_directory(dir_ / "sub");
        for (const char* archive : {"old.arc", "sub/inner.arc"}) {
            const RunResult made = run_jov(dir_.path(), {"a", archive, "one.txt", "two.bin", "three.txt"});
            if (made.status != 0) throw std::runtime_error("could not make the archive: " + made.err);
        }
        fs::create_symlink("sub/inner.arc", dir_ / "link.arc");
        write_file(dir_ / "one.txt", skewed_bytes(11000, 6));
        write_file(dir_ / "new.txt", skewed_bytes(3000, 7));
        canonical_ = fs::canonical(dir_.path());
    }
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    // The directory as the trace library sees it (links resolved).
    const fs::path& canonical() const { return canonical_; }

private:
    ScratchDir dir_;
    fs::path canonical_;
};

struct UpdateCase {
    const char* label;
    std::vector<std::string> args;
    std::string archive;               // the file the new archive replaces, under the directory
    bool existed;                      // an old archive was there
    std::vector<std::string> members;  // of the new archive
};

const std::vector<UpdateCase>& update_cases() {
    static const std::vector<UpdateCase> cases = {
        {"Add", {"a", "old.arc", "new.txt"}, "old.arc", true, {"new.txt", "one.txt", "two.bin", "three.txt"}},
        {"Replace", {"r", "old.arc", "one.txt"}, "old.arc", true, {"one.txt", "two.bin", "three.txt"}},
        {"Delete", {"d", "old.arc", "two.bin"}, "old.arc", true, {"one.txt", "three.txt"}},
        {"NewArchive", {"a", "fresh.arc", "new.txt"}, "fresh.arc", false, {"new.txt"}},
        {"ThroughLink", {"d", "link.arc", "three.txt"}, "sub/inner.arc", true, {"one.txt", "two.bin"}},
    };
    return cases;
}

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.label; }
std::string case_label(const ::testing::TestParamInfo<UpdateCase>& param) { return param.param.label; }

std::string joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const auto& call : calls) out += "  " + call + "\n";
    return out;
}

class FlushOrder : public ::testing::TestWithParam<UpdateCase> {};

// The temporary archive is flushed, then renamed onto the archive, then its
// directory is flushed: each exactly once, in that order.
TEST_P(FlushOrder, FileBeforeTheRenameDirectoryAfterIt) {
    SKIP_WITHOUT_TRACE();
    const UpdateCase& c = GetParam();
    UpdateDir dir;
    const TracedRun traced = run_traced(dir.path(), c.args);
    ASSERT_EQ(traced.run.status, 0) << traced.run.err;
    const fs::path target = dir.canonical() / c.archive;
    const std::string home = target.parent_path().string();
    const std::vector<std::string>& calls = traced.calls;
    SCOPED_TRACE("calls:\n" + joined(calls));

    ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("rename "); }),
              1);
    const auto rename =
        std::find_if(calls.begin(), calls.end(), [](const std::string& s) { return s.starts_with("rename "); });
    const std::string prefix = "rename " + home + "/jov";
    ASSERT_TRUE(rename->starts_with(prefix) && rename->ends_with(".tmp " + target.string())) << *rename;
    const std::string temp = rename->substr(7, rename->size() - 7 - target.string().size() - 1);

    const std::vector<std::string> flushes_expected = {"fsync file " + temp, "fsync directory " + home};
    std::vector<std::string> flushes;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(flushes), is_flush);
    EXPECT_EQ(flushes, flushes_expected);
    const auto file_flush = std::find(calls.begin(), calls.end(), flushes_expected[0]);
    const auto directory_flush = std::find(calls.begin(), calls.end(), flushes_expected[1]);
    EXPECT_LT(file_flush, rename);
    EXPECT_LT(rename, directory_flush);
    EXPECT_NE(directory_flush, calls.end());

    EXPECT_EQ(member_names(dir / c.archive), c.members);
    EXPECT_TRUE(temp_archives(target.parent_path()).empty());
}

// With JOV_NO_SYNC set the same update flushes nothing, and still puts the
// new archive in place: the rename is the one call traced.
TEST_P(FlushOrder, NoneWhenTurnedOff) {
    SKIP_WITHOUT_TRACE();
    const UpdateCase& c = GetParam();
    // Set but empty, or "0", leaves the flushes on.
    const std::vector<std::pair<std::string, int>> settings = {{"1", 0}, {"yes", 0}, {"", 2}, {"0", 2}};
    for (const auto& [setting, flushes] : settings) {
        SCOPED_TRACE("JOV_NO_SYNC=" + setting);
        UpdateDir dir;
        RunOptions options;
        options.environment = {"JOV_NO_SYNC=" + setting};
        const TracedRun traced = run_traced(dir.path(), c.args, "", options);
        ASSERT_EQ(traced.run.status, 0) << traced.run.err;
        EXPECT_EQ(std::count_if(traced.calls.begin(), traced.calls.end(), is_flush), flushes) << joined(traced.calls);
        EXPECT_EQ(traced.calls.size(), 1u + static_cast<std::size_t>(flushes)) << joined(traced.calls);
        EXPECT_EQ(member_names(dir / c.archive), c.members);
    }
}

class FailedFileFlush : public ::testing::TestWithParam<UpdateCase> {};

// A flush of the new archive that fails is a failed write: the old archive
// stays byte for byte, the temporary one is gone, nothing was renamed.
TEST_P(FailedFileFlush, IsAFailedWriteAndLeavesTheOldArchive) {
    SKIP_WITHOUT_TRACE();
    const UpdateCase& c = GetParam();
    UpdateDir dir;
    const std::string before = c.existed ? read_file(dir / c.archive) : "";
    const std::set<std::string> here = entry_names(dir.path());
    const std::set<std::string> beside = entry_names(dir / "sub");
    const TracedRun traced = run_traced(dir.path(), c.args, "file");
    EXPECT_EQ(traced.run.status, 1) << traced.run.err;
    EXPECT_TRUE(ends_with_refusal(traced.run.err, "Can't write")) << traced.run.err;
    EXPECT_EQ(traced.run.err.find("Updated archive:"), std::string::npos) << traced.run.err;
    EXPECT_EQ(traced.run.err.find("New archive:"), std::string::npos) << traced.run.err;
    if (c.existed) {
        EXPECT_EQ(read_file(dir / c.archive), before);
    } else {
        EXPECT_FALSE(fs::exists(dir / c.archive));
    }
    EXPECT_EQ(entry_names(dir.path()), here);
    EXPECT_EQ(entry_names(dir / "sub"), beside);
    ASSERT_EQ(traced.calls.size(), 1u) << joined(traced.calls);
    EXPECT_TRUE(traced.calls[0].starts_with("fsync file ") && traced.calls[0].ends_with(".tmp = -1"))
        << traced.calls[0];
}

class FailedDirectoryFlush : public ::testing::TestWithParam<UpdateCase> {};

// A directory that cannot be flushed after the rename: the new archive is
// in place, the run says it may not be durable, and the status is 2.
TEST_P(FailedDirectoryFlush, LeavesTheNewArchiveInPlaceAndSaysSo) {
    SKIP_WITHOUT_TRACE();
    const UpdateCase& c = GetParam();
    UpdateDir dir;
    const TracedRun traced = run_traced(dir.path(), c.args, "directory");
    EXPECT_EQ(traced.run.status, 2) << traced.run.err;
    const std::string name = c.args[1];
    EXPECT_TRUE(traced.run.err.ends_with(std::string(c.existed ? "Updated archive: " : "New archive: ") + name +
                                         "\nCan't flush the directory of " + name +
                                         " to disk: Input/output error\n"
                                         "The new archive is in place but may not be durable\n"
                                         "  1 file(s) processed.\n"))
        << traced.run.err;
    EXPECT_EQ(member_names(dir / c.archive), c.members);
    EXPECT_TRUE(temp_archives(fs::path(dir / c.archive).parent_path()).empty());
    ASSERT_FALSE(traced.calls.empty());
    EXPECT_TRUE(traced.calls.back().starts_with("fsync directory ") && traced.calls.back().ends_with(" = -1"))
        << joined(traced.calls);
}

INSTANTIATE_TEST_SUITE_P(Commands, FlushOrder, ::testing::ValuesIn(update_cases()), case_label);
INSTANTIATE_TEST_SUITE_P(Commands, FailedFileFlush, ::testing::ValuesIn(update_cases()), case_label);
INSTANTIATE_TEST_SUITE_P(Commands, FailedDirectoryFlush, ::testing::ValuesIn(update_cases()), case_label);

// A complete new archive that cannot take the old one's place is kept: it
// was flushed before the rename was tried, and the directory after, so
// that the name it is kept under is on the disk too; a failure of that
// flush is said as well.
TEST(KeptArchive, IsFlushedAndItsDirectoryAfterTheFailedRename) {
    SKIP_WITHOUT_TRACE();
    for (const bool directory_fails : {false, true}) {
        SCOPED_TRACE(directory_fails ? "directory flush fails" : "directory flushed");
        UpdateDir dir;
        const TracedRun traced =
            run_traced(dir.path(), {"d", "old.arc", "two.bin"}, directory_fails ? "rename,directory" : "rename");
        EXPECT_EQ(traced.run.status, 2) << traced.run.err;
        const std::vector<std::string> kept = temp_archives(dir.path());
        ASSERT_EQ(kept.size(), 1u);
        const std::string ending =
            "rename: Invalid cross-device link\nArchive saved as " + kept[0] + "\n" +
            (directory_fails ? "Can't flush the directory of old.arc to disk: Input/output error\n"
                               "The saved archive may not be durable\n"
                             : "") +
            "  1 file(s) processed.\n";
        EXPECT_TRUE(traced.run.err.ends_with(ending)) << traced.run.err;
        EXPECT_EQ(member_names(dir / kept[0]), (std::vector<std::string>{"one.txt", "three.txt"}));
        EXPECT_EQ(member_names(dir / "old.arc"), (std::vector<std::string>{"one.txt", "two.bin", "three.txt"}));
        const std::string home = dir.canonical().string();
        const std::string temp = home + "/" + kept[0];
        // The renames fail on request, so the one that would give the kept
        // archive a name of its own fails too, and it stays as it was.
        const std::string own_name = temp.substr(0, temp.size() - 4) + ".jov";
        EXPECT_EQ(traced.calls,
                  (std::vector<std::string>{"fsync file " + temp, "rename " + temp + " " + home + "/old.arc = -1",
                                            "rename " + temp + " " + own_name + " = -1",
                                            "fsync directory " + home + (directory_fails ? " = -1" : "")}));
    }
}

// The commands that only read, and a to standard output, flush and rename
// nothing.
TEST(ReadingCommands, FlushNothing) {
    SKIP_WITHOUT_TRACE();
    UpdateDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"l", "old.arc"}, {"t", "old.arc"}, {"p", "old.arc", "one.txt"}, {"a", "-", "new.txt"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const TracedRun traced = run_traced(dir.path(), args);
        EXPECT_EQ(traced.run.status, 0) << traced.run.err;
        EXPECT_TRUE(traced.calls.empty()) << joined(traced.calls);
    }
    ScratchDir out;
    const TracedRun traced = run_traced(out.path(), {"x", (dir / "old.arc").string()});
    EXPECT_EQ(traced.run.status, 0) << traced.run.err;
    EXPECT_TRUE(traced.calls.empty()) << joined(traced.calls);
    EXPECT_EQ(read_file(out / "two.bin"), read_file(dir / "two.bin"));
}

// A directory that may be searched and written but not read is opened
// without the right to flush it: the file system that holds it is flushed
// whole instead, through the new archive, after the rename.
TEST(UnreadableDirectory, IsFlushedThroughItsFileSystem) {
    SKIP_WITHOUT_TRACE();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    const TracedRun traced =
        run_traced(dir.path(), {"a", "arc", "f"}, "", unreadable_directory_of_other_user(dir.path()));
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(traced.run.status, 0) << traced.run.err;
    const std::string home = fs::canonical(dir.path()).string();
    ASSERT_EQ(traced.calls.size(), 3u) << joined(traced.calls);
    EXPECT_TRUE(traced.calls[0].starts_with("fsync file " + home + "/jov")) << joined(traced.calls);
    EXPECT_TRUE(traced.calls[1].starts_with("rename ") && traced.calls[1].ends_with(" " + home + "/arc"))
        << joined(traced.calls);
    EXPECT_EQ(traced.calls[2], "syncfs file " + home + "/arc");
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"f"}));
}

}  // namespace
