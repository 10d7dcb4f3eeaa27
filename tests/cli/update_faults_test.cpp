// Faults while a, r and d write a new archive: a write that fails part way,
// a run killed in the middle, a file that shrinks while it is added, a named
// file that cannot be added, an old member cut short by the end of the
// text. The old archive survives every failure byte for byte, and a failed
// run leaves no temporary archive behind.
#include <csignal>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

std::string text_of(int lines, const std::string& word) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += word + " number " + std::to_string(i * 37 % 101) + " of the file\n";
    return out;
}

// A directory with an archive "old.arc" of three members made by the
// program, the files it was made from, and a file "new.txt" to add.
class UpdateDir {
public:
    UpdateDir() {
        write_file(dir_ / "one.txt", text_of(400, "line"));
        write_file(dir_ / "two.bin", random_bytes(5000, 21));
        write_file(dir_ / "three.txt", text_of(300, "entry"));
        const RunResult made = run_jov(dir_.path(), {"a", "old.arc", "one.txt", "two.bin", "three.txt"});
        if (made.status != 0) throw std::runtime_error("could not make the archive: " + made.err);
        write_file(dir_ / "one.txt", text_of(500, "changed"));
        write_file(dir_ / "new.txt", skewed_bytes(30000, 22));
        old_text_ = read_file(dir_ / "old.arc");
        before_ = entry_names(dir_.path());
    }
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

    // The old archive is as it was, and no file came or went.
    void expect_untouched() const {
        EXPECT_EQ(read_file(dir_ / "old.arc"), old_text_);
        EXPECT_EQ(entry_names(dir_.path()), before_);
    }

private:
    ScratchDir dir_;
    std::string old_text_;
    std::set<std::string> before_;
};

struct UpdateCommand {
    const char* label;
    std::vector<std::string> args;
};

const std::vector<UpdateCommand>& update_commands() {
    static const std::vector<UpdateCommand> commands = {
        {"Add", {"a", "old.arc", "new.txt"}},
        {"Replace", {"r", "old.arc", "one.txt"}},
        {"Delete", {"d", "old.arc", "two.bin"}},
    };
    return commands;
}

// The size of the archive the command writes when nothing goes wrong.
std::uintmax_t written_size(const UpdateCommand& command) {
    UpdateDir dir;
    const RunResult run = run_jov(dir.path(), command.args);
    if (run.status != 0) throw std::runtime_error(run.err);
    return fs::file_size(dir / "old.arc");
}

// ThreadSanitizer's runtime writes a scratch file of its own before main, so
// under it a run that starts with a file size limit of 0 is ended by SIGXFSZ
// before jov begins: that one limit is left to the other builds.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JOV_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(JOV_TEST_UNDER_TSAN)
constexpr bool runtime_writes_before_main = true;
#else
constexpr bool runtime_writes_before_main = false;
#endif

// A file size limit below the size of the new archive: the write fails at
// the start, in the middle, or at the very last character.
class FailedWrite : public ::testing::TestWithParam<UpdateCommand> {};

TEST_P(FailedWrite, EndsWithCantWriteAndLeavesTheOldArchive) {
    const UpdateCommand& command = GetParam();
    const std::uintmax_t full = written_size(command);
    for (const std::uintmax_t limit : {std::uintmax_t{0}, std::uintmax_t{40}, full / 2, full - 1}) {
        if (limit == 0 && runtime_writes_before_main) continue;
        SCOPED_TRACE("file size limit " + std::to_string(limit) + " of " + std::to_string(full));
        UpdateDir dir;
        RunOptions options;
        options.file_size_limit = static_cast<long>(limit);
        const RunResult run = run_jov(dir.path(), command.args, options);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with_refusal(run.err, "Can't write", "", "File too large")) << run.err;
        dir.expect_untouched();
    }
}

void PrintTo(const UpdateCommand& c, std::ostream* os) { *os << c.label; }
std::string command_label(const ::testing::TestParamInfo<UpdateCommand>& param) { return param.param.label; }

INSTANTIATE_TEST_SUITE_P(Commands, FailedWrite, ::testing::ValuesIn(update_commands()), command_label);

// A run ended by a signal in the middle of adding a large file. The old
// archive stays as it was; a signal that can be caught also takes the
// temporary archive away, while after SIGKILL it may be left behind.
class KilledRun : public ::testing::TestWithParam<int> {};

TEST_P(KilledRun, LeavesTheOldArchiveAsItWas) {
    const int sig = GetParam();
    UpdateDir dir;
    const std::string old_text = read_file(dir / "old.arc");
    write_file(dir / "big.bin", skewed_bytes(20u << 20, 23));
    RunOptions options;
    // Twenty progress marks: the file is well into being packed.
    options.trigger_err = "Adding big.bin ....................";
    options.on_trigger = [sig](int pid) { kill(pid, sig); };
    const RunResult run = run_jov(dir.path(), {"a", "old.arc", "big.bin", "new.txt"}, options);
    EXPECT_EQ(run.status, 128 + sig) << run.err;
    EXPECT_EQ(run.err.find("archive:"), run.err.rfind("archive:")) << "the run went on to finish: " << run.err;
    EXPECT_EQ(read_file(dir / "old.arc"), old_text);
    std::set<std::string> expected = {"old.arc", "one.txt", "two.bin", "three.txt", "new.txt", "big.bin"};
    for (const auto& name : entry_names(dir.path())) {
        if (expected.count(name) != 0) continue;
        EXPECT_EQ(sig, SIGKILL) << "left behind: " << name;
        // The temporary archive, and the lock file (held by nobody now).
        EXPECT_TRUE((name.starts_with("jov") && name.ends_with(".tmp")) || name == ".jov.lock")
            << "left behind: " << name;
    }
    const RunResult listed = run_jov(dir.path(), {"l", "old.arc"});
    EXPECT_NE(listed.out.find("  3 file(s) processed.\n"), std::string::npos) << listed.err;
}

std::string signal_label(const ::testing::TestParamInfo<int>& param) {
    switch (param.param) {
        case SIGKILL:
            return "Kill";
        case SIGTERM:
            return "Term";
        case SIGINT:
            return "Int";
        default:
            return "Hup";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, KilledRun, ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP), signal_label);

// A file cut short by another process while it is being added: the member
// holds the bytes that were read, its header says how many, and it extracts
// without a CRC error. Packed data and the stored fallback are both taken.
struct ShrinkCase {
    const char* label;
    std::string contents;
};

void PrintTo(const ShrinkCase& c, std::ostream* os) { *os << c.label; }

class ShrinkingFile : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(ShrinkingFile, MemberHoldsTheBytesRead) {
    const std::string& contents = GetParam().contents;
    constexpr std::uintmax_t CUT = 1u << 20;
    ScratchDir dir;
    write_file(dir / "shrink.bin", contents);
    RunOptions options;
    options.trigger_err = "Adding shrink.bin .";
    const fs::path file = dir / "shrink.bin";
    options.on_trigger = [file](int) { fs::resize_file(file, CUT); };
    const RunResult added = run_jov(dir.path(), {"a", "s.arc", "shrink.bin"}, options);
    ASSERT_EQ(added.status, 0) << added.err;

    fs::rename(dir / "shrink.bin", dir / "cut.bin");
    const RunResult extracted = run_jov(dir.path(), {"x", "s.arc"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err.find("CRC error"), std::string::npos) << extracted.err;
    const std::string got = read_file(dir / "shrink.bin");
    EXPECT_GE(got.size(), CUT);
    EXPECT_LT(got.size(), contents.size());
    EXPECT_TRUE(got == contents.substr(0, got.size())) << "the member is not the file's first bytes";

    const RunResult listed = run_jov(dir.path(), {"l", "s.arc"});
    EXPECT_NE(listed.out.find("shrink.bin     " + std::string(10 - std::to_string(got.size()).size(), ' ') +
                              std::to_string(got.size()) + " "),
              std::string::npos)
        << listed.err;
}

std::string shrink_label(const ::testing::TestParamInfo<ShrinkCase>& param) { return param.param.label; }

INSTANTIATE_TEST_SUITE_P(Kinds, ShrinkingFile,
                         ::testing::Values(ShrinkCase{"Packed", skewed_bytes(20u << 20, 31)},
                                           ShrinkCase{"Stored", random_bytes(20u << 20, 32)}),
                         shrink_label);

// A named file that cannot be added (missing, or a FIFO, which is not a
// regular file and is never waited on) ends the run with status 2; the
// others are added.
TEST(UnaddableFile, OthersAreAddedAndTheStatusIsTwo) {
    ScratchDir dir;
    write_file(dir / "a.txt", "first file\n");
    write_file(dir / "c.txt", "third file\n");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    RunOptions options;
    options.timeout_seconds = 10;
    const RunResult run = run_jov(dir.path(), {"a", "n.arc", "a.txt", "missing.txt", "pipe", "c.txt"}, options);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Can't open missing.txt: No such file or directory\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Can't open pipe\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("New archive: n.arc\n  2 file(s) processed.\n"), std::string::npos) << run.err;

    fs::remove(dir / "a.txt");
    fs::remove(dir / "c.txt");
    const RunResult extracted = run_jov(dir.path(), {"x", "n.arc"});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(dir / "a.txt"), "first file\n");
    EXPECT_EQ(read_file(dir / "c.txt"), "third file\n");
    EXPECT_NE(extracted.err.find("  2 file(s) processed.\n"), std::string::npos) << extracted.err;
}

TEST(UnaddableFile, NoneAddedLeavesNoArchiveAndNoTemporaryFile) {
    ScratchDir dir;
    const RunResult run = run_jov(dir.path(), {"a", "n.arc", "missing.txt", "gone.txt"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.err.ends_with("Can't open gone.txt: No such file or directory\n  0 file(s) processed.\n"))
        << run.err;
    EXPECT_TRUE(entry_names(dir.path()).empty());
}

// r with a named member whose file is gone did not do what was asked; with
// no names, members without a file are simply kept.
TEST(UnaddableFile, ReplacingANamedMemberWithoutItsFileIsStatusTwo) {
    UpdateDir dir;
    fs::remove(dir / "one.txt");
    const RunResult named = run_jov(dir.path(), {"r", "old.arc", "one.txt"});
    EXPECT_EQ(named.status, 2) << named.err;
    EXPECT_NE(named.err.find("Can't open one.txt: No such file or directory\n  0 file(s) processed.\n"),
              std::string::npos)
        << named.err;

    const std::string before = read_file(dir / "old.arc");
    const RunResult all = run_jov(dir.path(), {"r", "old.arc"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("Updated archive: old.arc\n  2 file(s) processed.\n"), std::string::npos) << all.err;
    const RunResult extracted = run_jov(dir.path(), {"p", "old.arc", "one.txt"});
    EXPECT_EQ(extracted.out, text_of(400, "line"));
}

// An old member whose data runs past the end of the text cannot be copied
// whole: a, r and d end with "Can't read" rather than write an archive
// with made-up bytes, and the old archive stays.
class CutShortMember : public ::testing::TestWithParam<UpdateCommand> {};

// A complete member, then a stored one of 9000 bytes whose text is cut
// after about a third of its data.
const MemberSpec WHOLE_MEMBER{"one.txt", "the first member, complete\n"};

std::string cut_short_archive() {
    const std::string text = build_archive({WHOLE_MEMBER, {"cut.bin", random_bytes(9000, 41)}});
    return text.substr(0, text.size() - 6000);
}

TEST_P(CutShortMember, EndsWithCantReadAndLeavesTheOldArchive) {
    ScratchDir dir;
    const std::string text = cut_short_archive();
    write_file(dir / "old.arc", text);
    write_file(dir / "one.txt", "a replacement\n");
    write_file(dir / "new.txt", "a new member\n");
    const std::set<std::string> before = entry_names(dir.path());

    const RunResult run = run_jov(dir.path(), GetParam().args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nCan't read\n")) << run.err;
    EXPECT_EQ(read_file(dir / "old.arc"), text);
    EXPECT_EQ(entry_names(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Commands, CutShortMember,
                         ::testing::Values(UpdateCommand{"Add", {"a", "old.arc", "new.txt"}},
                                           UpdateCommand{"Replace", {"r", "old.arc", "one.txt"}},
                                           UpdateCommand{"Delete", {"d", "old.arc", "one.txt"}}),
                         command_label);

// A member dropped or replaced needs no copy: its data running past the end
// of the text does not stop the update.
TEST(CutShortMember, DeletingTheCutMemberItselfSucceeds) {
    ScratchDir dir;
    write_file(dir / "old.arc", cut_short_archive());
    const RunResult run = run_jov(dir.path(), {"d", "old.arc", "cut.bin"});
    EXPECT_EQ(run.status, 0) << run.err;
    const RunResult printed = run_jov(dir.path(), {"p", "old.arc"});
    EXPECT_EQ(printed.out, WHOLE_MEMBER.data);
    EXPECT_NE(printed.err.find("  1 file(s) processed.\n"), std::string::npos) << printed.err;
}

}  // namespace
