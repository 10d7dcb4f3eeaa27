// What the commands that change an archive promise beyond a clean failure:
// closed standard descriptors that no archive takes, a temporary archive
// that only its owner can read until it is complete, concurrent updates of
// one archive that lose nothing, symbolic links to an archive that stay
// links, archive names that are not regular files (or are empty) refused at
// once, and a file-size limit that is a failed write rather than the end of
// the process.
#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "archive_reader.h"
#include "cli_util.h"

namespace {

using namespace jov_test;

unsigned mode_of(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// Names a case of a parameterised test after its label.
template <class Case>
std::string case_label(const ::testing::TestParamInfo<Case>& param) {
    return param.param.label;
}

// A run with one of descriptors 0, 1 and 2 closed from the start. No file
// the run opens may take the closed number: the archive would answer the
// prompts, receive the messages or the printed data.
struct ClosedCase {
    int fd;
    std::string command;
    int status;
};

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedDescriptor, NoArchiveOrFileTakesIt) {
    const ClosedCase& c = GetParam();
    ScratchDir dir;
    const std::string data = skewed_bytes(20000, 61);
    write_file(dir / "data.txt", data);
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "data.txt"}).status, 0);
    const std::string archive = read_file(dir / "arc");
    if (c.command == "x") fs::remove(dir / "data.txt");

    RunOptions options;
    options.closed_descriptors = {c.fd};
    options.timeout_seconds = 20;
    const std::vector<std::string> args = c.command == "a" ? std::vector<std::string>{"a", "new.arc", "data.txt"}
                                                           : std::vector<std::string>{c.command, "arc"};
    const RunResult run = run_jov(dir.path(), args, options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(read_file(dir / "arc"), archive);
    std::set<std::string> expected = {"arc", "data.txt"};
    if (c.command == "a") {
        expected.insert("new.arc");
        const std::string made = read_file(dir / "new.arc");
        EXPECT_TRUE(made.starts_with(",JOV e-mailable archive: new.arc\n")) << made.substr(0, 200);
        EXPECT_EQ(made.substr(made.find('\n')), archive.substr(archive.find('\n')));
        const RunResult listed = run_jov(dir.path(), {"l", "new.arc"});
        EXPECT_NE(listed.out.find("  1 file(s) processed.\n"), std::string::npos) << listed.err;
    }
    if (c.command == "x") {
        EXPECT_EQ(read_file(dir / "data.txt"), data);
    }
    if (c.command == "p" && c.fd != 1) {
        EXPECT_EQ(run.out, data);
    }
    if (c.fd == 1) {
        EXPECT_EQ(run.out, "");
    }
    if (c.fd == 2) {
        EXPECT_EQ(run.err, "");
    }
    if (c.status == 1) {  // printing onto a closed standard output fails as a write
        EXPECT_TRUE(ends_with_refusal(run.err, "Can't write", "standard output")) << run.err;
    }
    EXPECT_EQ(entry_names(dir.path()), expected);
}

std::string closed_label(const ::testing::TestParamInfo<ClosedCase>& param) {
    static const char* const NAMES[] = {"Input", "Output", "Error"};
    return std::string(param.param.command == "a"   ? "Add"
                       : param.param.command == "x" ? "Extract"
                                                    : "Print") +
           "Closed" + NAMES[param.param.fd];
}

INSTANTIATE_TEST_SUITE_P(Commands, ClosedDescriptor,
                         ::testing::Values(ClosedCase{0, "a", 0}, ClosedCase{1, "a", 0}, ClosedCase{2, "a", 0},
                                           ClosedCase{0, "x", 0}, ClosedCase{1, "x", 0}, ClosedCase{2, "x", 0},
                                           ClosedCase{0, "p", 0}, ClosedCase{1, "p", 1}, ClosedCase{2, "p", 0}),
                         closed_label);

// With standard input closed, x's prompts meet the end of input. Were the
// archive opened on descriptor 0, text of its own behind what its stream
// has buffered would answer "Overwrite it?" and "New filename:".
TEST(ClosedDescriptor, ArchiveNeverAnswersThePrompts) {
    ScratchDir dir;
    std::string text = build_archive({{"keep.txt", "from the archive\n"}, {"/no-such-dir/evil", "evil\n"}});
    for (int i = 0; i < 20000; ++i) text += "yes.txt\n";
    write_file(dir / "arc", text);
    write_file(dir / "keep.txt", "the user's own\n");

    RunOptions options;
    options.closed_descriptors = {0};
    options.timeout_seconds = 20;
    const RunResult run = run_jov(dir.path(), {"x", "arc"}, options);
    // The end of input at "New filename:" leaves a member asked for and not written.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("File keep.txt already exists.  Overwrite it?  \nNot extracted\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Can't open /no-such-dir/evil\nNew filename: Not extracted\n"), std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(dir / "keep.txt"), "the user's own\n");
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"arc", "keep.txt"}));
}

// The temporary archive is 0600 while it is written, also when it lies
// beside an archive reached through a link; the complete archive takes the
// old one's mode.
TEST(TemporaryArchive, IsPrivateUntilComplete) {
    ScratchDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "small.txt", "small\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "sub/real.arc", "small.txt"}).status, 0);
    fs::create_symlink("sub/real.arc", dir / "link.arc");
    ASSERT_EQ(chmod((dir / "sub/real.arc").c_str(), 0640), 0);
    write_file(dir / "big.bin", skewed_bytes(8u << 20, 51));

    std::vector<std::string> temps_here, temps_beside;
    unsigned temp_mode = 0;
    RunOptions options;
    options.trigger_err = "Adding big.bin .";
    // On one thread the marks come while the member is packed; a worker's
    // come all at once, when the run may be about to end.
    options.environment = {"JOV_THREADS=1"};
    options.on_trigger = [&](int) {
        temps_here = temp_archives(dir.path());
        temps_beside = temp_archives(dir / "sub");
        if (temps_beside.size() == 1) temp_mode = mode_of(dir / "sub" / temps_beside[0]);
    };
    const RunResult run = run_jov(dir.path(), {"a", "link.arc", "big.bin"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(temps_here.empty());
    ASSERT_EQ(temps_beside.size(), 1u);
    EXPECT_EQ(temp_mode, 0600u);
    EXPECT_EQ(mode_of(dir / "sub/real.arc"), 0640u);
    EXPECT_TRUE(fs::is_symlink(dir / "link.arc"));
    EXPECT_TRUE(temp_archives(dir / "sub").empty());
}

// After SIGKILL nothing can take the temporary archive away: what stays is
// readable by its owner only.
TEST(TemporaryArchive, LeftByAKilledRunIsPrivate) {
    ScratchDir dir;
    write_file(dir / "small.txt", "small\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "small.txt"}).status, 0);
    write_file(dir / "big.bin", skewed_bytes(8u << 20, 52));
    RunOptions options;
    options.trigger_err = "Adding big.bin .";
    // On one thread the marks come while the member is packed; a worker's
    // come all at once, when the run may be about to end.
    options.environment = {"JOV_THREADS=1"};
    options.on_trigger = [](int pid) { kill(pid, SIGKILL); };
    const RunResult run = run_jov(dir.path(), {"a", "arc", "big.bin"}, options);
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
    const std::vector<std::string> left = temp_archives(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(mode_of(dir / left[0]), 0600u);
    EXPECT_EQ(mode_of(dir / "arc"), 0644u);
}

// A new archive gets what a new file gets under the umask.
TEST(TemporaryArchive, NewArchiveTakesTheUmask) {
    for (const auto& [mask, mode] :
         std::vector<std::pair<int, unsigned>>{{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        ScratchDir dir;
        write_file(dir / "f", "data\n");
        RunOptions options;
        options.umask = mask;
        ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}, options).status, 0);
        EXPECT_EQ(mode_of(dir / "arc"), mode);
    }
}

// Run as root, an update keeps the owner and group of another user's
// archive along with its mode.
TEST(TemporaryArchive, KeepsOwnerAndGroupWhereItCan) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    write_file(dir / "g", "more\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}).status, 0);
    ASSERT_EQ(chown((dir / "arc").c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod((dir / "arc").c_str(), 0640), 0);
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "g"}).status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "arc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Another user who may replace an archive in a shared directory but not
// give the new one to its group: permissions meant for that group are not
// handed to the user's own group.
TEST(TemporaryArchive, DropsGroupPermissionsItCannotKeep) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    constexpr int OTHER = 54321;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    write_file(dir / "f", "data\n");
    write_file(dir / "g", "more\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}).status, 0);
    ASSERT_EQ(chmod((dir / "arc").c_str(), 0664), 0);
    RunOptions options;
    options.user = OTHER;
    options.group = OTHER;
    const RunResult run = run_jov(dir.path(), {"a", "arc", "g"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "arc").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(OTHER));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(OTHER));
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"g", "f"}));
}

// A complete new archive that cannot take the old one's place (here a
// directory has taken the name meanwhile) is kept, and the message says
// where; it has its final mode.
TEST(TemporaryArchive, KeptWhenTheRenameFailsAndNamed) {
    ScratchDir dir;
    write_file(dir / "small.txt", "small\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "small.txt"}).status, 0);
    ASSERT_EQ(chmod((dir / "arc").c_str(), 0604), 0);
    write_file(dir / "big.bin", skewed_bytes(4u << 20, 53));
    RunOptions options;
    options.trigger_err = "Adding big.bin .";
    // On one thread the marks come while the member is packed; a worker's
    // come all at once, when the run may be about to end.
    options.environment = {"JOV_THREADS=1"};
    const fs::path arc = dir / "arc";
    options.on_trigger = [arc](int) {
        fs::remove(arc);
        fs::create_directory(arc);
    };
    const RunResult run = run_jov(dir.path(), {"a", "arc", "big.bin"}, options);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(temp_archives(dir.path()).empty());
    const std::vector<std::string> kept = temp_archives(dir.path(), ".jov");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(run.err.ends_with("rename: Is a directory\nArchive saved as " + kept[0] + "\n  1 file(s) processed.\n"))
        << run.err;
    EXPECT_EQ(member_names(dir / kept[0]), (std::vector<std::string>{"big.bin", "small.txt"}));
    EXPECT_EQ(mode_of(dir / kept[0]), 0604u);
    // Later updates there leave it alone, also when it is as private as an
    // unfinished one.
    ASSERT_EQ(chmod((dir / kept[0]).c_str(), 0600), 0);
    const RunResult later = run_jov(dir.path(), {"a", "other.arc", "small.txt"});
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.err.find("Removed"), std::string::npos) << later.err;
    EXPECT_EQ(temp_archives(dir.path(), ".jov"), kept);
}

// A temporary archive left by a killed run is removed by the next update
// in its directory, which says so; a, r and d all do it.
TEST(TemporaryArchive, LeftByAKilledRunIsRemovedByTheNextUpdate) {
    for (const std::string command : {"a", "r", "d"}) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        fs::create_directory(dir / "sub");
        write_file(dir / "small.txt", "small\n");
        ASSERT_EQ(run_jov(dir.path(), {"a", "sub/arc", "small.txt"}).status, 0);
        const std::string archive = read_file(dir / "sub/arc");
        write_file(dir / "big.bin", skewed_bytes(8u << 20, 56));
        RunOptions options;
        options.trigger_err = "Adding big.bin .";
        options.environment = {"JOV_THREADS=1"};
        options.on_trigger = [](int pid) { kill(pid, SIGKILL); };
        // The second killed run removed what the first left, and left its own.
        for (const char* removed : {"", "Removed 1 temporary archive(s) left by earlier runs in sub/\n"}) {
            const RunResult killed = run_jov(dir.path(), {"a", "sub/arc", "big.bin"}, options);
            ASSERT_EQ(killed.status, 128 + SIGKILL);
            EXPECT_TRUE(killed.err.starts_with(removed)) << killed.err;
            EXPECT_EQ(killed.err.find("Removed"), *removed != '\0' ? 0 : std::string::npos) << killed.err;
            ASSERT_EQ(temp_archives(dir / "sub").size(), 1u);
        }
        EXPECT_EQ(read_file(dir / "sub/arc"), archive);

        const std::vector<std::string> args = command == "a"   ? std::vector<std::string>{"a", "sub/arc", "small.txt"}
                                              : command == "r" ? std::vector<std::string>{"r", "sub/arc"}
                                                               : std::vector<std::string>{"d", "sub/arc", "small.txt"};
        const RunResult run = run_jov(dir.path(), args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.starts_with("Removed 1 temporary archive(s) left by earlier runs in sub/\n")) << run.err;
        // The lock file the killed runs left has gone with the update's lock.
        EXPECT_EQ(entry_names(dir / "sub"), (std::set<std::string>{"arc"}));
        const RunResult again = run_jov(dir.path(), args);
        EXPECT_EQ(again.err.find("Removed"), std::string::npos) << again.err;
    }
}

// What is removed: regular files of the user's own, named as temporary
// archives are and as private as they are until complete. Anything else is
// left as it is.
TEST(TemporaryArchive, OnlyUnfinishedTemporaryArchivesAreRemoved) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    std::set<std::string> kept = {"f"};
    const auto make = [&](const std::string& name, unsigned mode, bool removed) {
        write_file(dir / name, "left\n");
        ASSERT_EQ(chmod((dir / name).c_str(), mode), 0);
        if (!removed) kept.insert(name);
    };
    make("jovAb3dEf.tmp", 0600, true);
    make("jov0zZ9aa.tmp", 0600, true);
    make("jovAb3dEf.jov", 0600, false);   // a complete archive kept on purpose
    make("jovAb3dE.tmp", 0600, false);    // five letters
    make("jovAb3dEfg.tmp", 0600, false);  // seven
    make("jovAb-dEf.tmp", 0600, false);   // not one of the letters
    make("xjovAb3dE.tmp", 0600, false);
    make("jovAb3dEf.tmpx", 0600, false);
    make("jovAb3dEg.tmp", 0644, false);  // not private: complete, or not jov's
    make("jovAb3dEh.tmp", 0400, false);
    fs::create_directory(dir / "jovAb3dEi.tmp");
    kept.insert("jovAb3dEi.tmp");
    fs::create_symlink("f", dir / "jovAb3dEj.tmp");
    kept.insert("jovAb3dEj.tmp");
    if (geteuid() == 0) {  // another user's
        make("jovAb3dEk.tmp", 0600, false);
        ASSERT_EQ(chown((dir / "jovAb3dEk.tmp").c_str(), 65534, 65534), 0);
    }
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Removed 2 temporary archive(s) left by earlier runs in .\nAdding f ")) << run.err;
    kept.insert("arc");
    EXPECT_EQ(entry_names(dir.path()), kept);
}

// An update that goes on without the lock cannot tell a dead run's
// temporary archive from a live one's, and removes none.
TEST(TemporaryArchive, NoneIsRemovedWithoutTheLock) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    write_file(dir / "jovAb3dEf.tmp", "left\n");
    ASSERT_EQ(chmod((dir / "jovAb3dEf.tmp").c_str(), 0600), 0);
    fs::create_symlink("planted", dir / ".jov.lock");
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Can't lock the directory of arc; updating it without a lock\nAdding f "))
        << run.err;
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{".jov.lock", "arc", "f", "jovAb3dEf.tmp"}));
}

// Two runs that change one archive at the same time: the second waits for
// the first and works on what it left, so neither's work is lost.
struct ConcurrentCase {
    const char* label;
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::set<std::string> members;  // of the archive both runs change, args[1]
};

class ConcurrentUpdates : public ::testing::TestWithParam<ConcurrentCase> {};

TEST_P(ConcurrentUpdates, LoseNothing) {
    constexpr int ROUNDS = 20;
    const ConcurrentCase& c = GetParam();
    ScratchDir dir;
    // A bulky member makes each run long enough for the two to overlap.
    write_file(dir / "bulk.txt", skewed_bytes(600000, 62));
    write_file(dir / "gone.txt", "to be deleted\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "old.arc", "bulk.txt", "gone.txt"}).status, 0);
    const std::string base = read_file(dir / "old.arc");
    write_file(dir / "one.txt", "the first new file\n");
    write_file(dir / "two.txt", "the second new file\n");
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write_file(dir / "old.arc", base);
        fs::remove(dir / "new.arc");
        RunResult first;
        std::thread other([&] { first = run_jov(dir.path(), c.first); });
        const RunResult second = run_jov(dir.path(), c.second);
        other.join();
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0) << second.err;
        const std::vector<std::string> names = member_names(dir / c.first[1]);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.members);
        EXPECT_EQ(names.size(), c.members.size());
        EXPECT_TRUE(temp_archives(dir.path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConcurrentUpdates,
                         ::testing::Values(ConcurrentCase{"TwoAdds",
                                                          {"a", "old.arc", "one.txt"},
                                                          {"a", "old.arc", "two.txt"},
                                                          {"bulk.txt", "gone.txt", "one.txt", "two.txt"}},
                                           ConcurrentCase{"DeleteAndAdd",
                                                          {"d", "old.arc", "gone.txt"},
                                                          {"a", "old.arc", "one.txt"},
                                                          {"bulk.txt", "one.txt"}},
                                           ConcurrentCase{"TwoAddsToANewArchive",
                                                          {"a", "new.arc", "one.txt"},
                                                          {"a", "new.arc", "two.txt"},
                                                          {"one.txt", "two.txt"}}),
                         case_label<ConcurrentCase>);

// Holds the lock of the updates in dir as a run of jov does, until closed.
int hold_update_lock(const fs::path& dir) {
    const int fd = open((dir / ".jov.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// While another update holds the lock, a, r and d say that they wait and
// then go on; readers do not wait at all.
TEST(ConcurrentUpdates, AWaitingRunSaysSo) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}).status, 0);
    const int held = hold_update_lock(dir.path());
    ASSERT_GE(held, 0);

    RunOptions quick;
    quick.timeout_seconds = 10;
    const RunResult listed = run_jov(dir.path(), {"l", "arc"}, quick);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err.find("Waiting"), std::string::npos) << listed.err;

    RunOptions options;
    options.timeout_seconds = 20;
    options.trigger_err = "Waiting for another update of arc\n";
    options.on_trigger = [held](int) { close(held); };
    const RunResult run = run_jov(dir.path(), {"d", "arc", "f"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Waiting for another update of arc\n")) << run.err;
    EXPECT_NE(run.err.find("Updated archive: arc\n  1 file(s) processed.\n"), std::string::npos) << run.err;
    EXPECT_TRUE(member_names(dir / "arc").empty());
    // The file the test held is gone with the lock of the run that took it.
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"arc", "f"}));
}

// A lock that is not let go: each of a, r and d gives up after
// JOV_LOCK_WAIT seconds, says so and how to wait longer, and leaves the
// archive and the directory as they were.
TEST(ConcurrentUpdates, AWaitingRunGivesUp) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}).status, 0);
    const std::string archive = read_file(dir / "arc");
    const int held = hold_update_lock(dir.path());
    ASSERT_GE(held, 0);
    const std::set<std::string> before = entry_names(dir.path());
    for (const auto& [wait, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"0", {"a", "arc", "f"}}, {"1", {"d", "arc", "f"}}, {"2", {"r", "arc"}}}) {
        SCOPED_TRACE(args[0]);
        RunOptions options;
        options.timeout_seconds = 20;
        options.environment = {"JOV_LOCK_WAIT=" + wait};
        const RunResult run = run_jov(dir.path(), args, options);
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string gave_up = "\nArchive arc is locked by another update; gave up after " + wait +
                                    " s (set JOV_LOCK_WAIT=seconds to wait longer)\n";
        // Only a wait of more than a second is announced.
        EXPECT_EQ(run.err, wait == "0" ? gave_up : "Waiting for another update of arc\n" + gave_up);
        EXPECT_EQ(read_file(dir / "arc"), archive);
        EXPECT_EQ(entry_names(dir.path()), before);
    }
    close(held);
}

// Anyone who may read the directory can flock it: that stops no update.
TEST(ConcurrentUpdates, ALockOnTheDirectoryStopsNoUpdate) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    const int reader = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_EX), 0);
    RunOptions options;
    options.timeout_seconds = 20;
    options.environment = {"JOV_LOCK_WAIT=0"};
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"}, options);
    close(reader);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Adding f ")) << run.err;
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"f"}));
}

// A lock file left by a run that was killed is held by nobody: the next
// update takes it, and removes it when it is done.
TEST(ConcurrentUpdates, ALockFileLeftByAKilledRunIsTaken) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    write_file(dir / ".jov.lock", "");
    RunOptions options;
    options.timeout_seconds = 20;
    options.environment = {"JOV_LOCK_WAIT=0"};
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("lock"), std::string::npos) << run.err;
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"arc", "f"}));
}

// Something other than a regular file in the lock file's place (here a
// link, which is never followed) cannot be locked: the update goes on
// without the lock, says so, and creates nothing where the link leads.
TEST(ConcurrentUpdates, ALinkInTheLockFilesPlaceIsNotFollowed) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    fs::create_symlink("planted", dir / ".jov.lock");
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Can't lock the directory of arc; updating it without a lock\n")) << run.err;
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"f"}));
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{".jov.lock", "arc", "f"}));
}

// A directory that may be searched and written but not read: the update
// is locked there all the same.
TEST(ConcurrentUpdates, AnUnreadableDirectoryIsLocked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    RunOptions options = unreadable_directory_of_other_user(dir.path());
    const int held = hold_update_lock(dir.path());
    ASSERT_GE(held, 0);
    ASSERT_EQ(fchown(held, OTHER_USER, OTHER_USER), 0);
    options.environment = {"JOV_LOCK_WAIT=0"};
    const RunResult waited = run_jov(dir.path(), {"a", "arc", "f"}, options);
    close(held);
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"}, options);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(waited.status, 1) << waited.err;
    EXPECT_NE(waited.err.find("is locked by another update"), std::string::npos) << waited.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("lock"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("New archive: arc\n"), std::string::npos) << run.err;
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"f"}));
    EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"arc", "f"}));
}

// The lock file can be opened by those who may write the directory: its
// owner alone in a private directory, the group too where the directory
// lets the group write.
TEST(ConcurrentUpdates, TheLockFileIsForWritersAlone) {
    for (const auto& [directory_mode, lock_mode] :
         std::vector<std::pair<unsigned, unsigned>>{{0755, 0600}, {0775, 0660}, {0777, 0666}, {0757, 0606}}) {
        SCOPED_TRACE(directory_mode);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), directory_mode), 0);
        write_file(dir / "big.bin", skewed_bytes(4u << 20, 55));
        unsigned seen = 0xFFFFu;
        RunOptions options;
        options.trigger_err = "Adding big.bin .";
        options.environment = {"JOV_THREADS=1"};
        options.umask = 0;
        const fs::path lock = dir / ".jov.lock";
        // Stopped while it looks: the run could otherwise end first.
        options.on_trigger = [&](int pid) {
            kill(pid, SIGSTOP);
            seen = mode_of(lock);
            kill(pid, SIGCONT);
        };
        const RunResult run = run_jov(dir.path(), {"a", "arc", "big.bin"}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(seen, lock_mode);
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    }
}

// An archive reached through symbolic links: the file they lead to is
// updated (or, for a dangling link, made) and every link stays a link.
struct LinkCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string file;                                        // the file the links lead to
    bool exists;                                             // the archive exists before
};

class LinkedArchive : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkedArchive, UpdatesTheFileAndKeepsTheLinks) {
    const LinkCase& c = GetParam();
    ScratchDir dir;
    fs::create_directories(dir / "sub/deeper");
    write_file(dir / "a.txt", "first\n");
    write_file(dir / "b.txt", "second\n");
    if (c.exists) {
        ASSERT_EQ(run_jov(dir.path(), {"a", c.file, "a.txt"}).status, 0);
    }
    for (const auto& [link, target] : c.links) {
        const std::string resolved = target == "ABSOLUTE" ? (dir / c.file).string() : target;
        fs::create_symlink(resolved, dir / link);
    }
    const std::string name = c.links.front().first;

    const RunResult added = run_jov(dir.path(), {"a", name, "b.txt"});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.err.find((c.exists ? "Updated archive: " : "New archive: ") + name + "\n"), std::string::npos)
        << added.err;
    // Without an old archive there was no a.txt to delete.
    const RunResult deleted = run_jov(dir.path(), {"d", name, "a.txt"});
    EXPECT_EQ(deleted.status, c.exists ? 0 : 2) << deleted.err;
    write_file(dir / "b.txt", "second, changed\n");
    const RunResult replaced = run_jov(dir.path(), {"r", name});
    EXPECT_EQ(replaced.status, 0) << replaced.err;

    for (const auto& [link, target] : c.links) EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    const ReadArchive archive = read_archive(read_file(dir / c.file));
    ASSERT_EQ(archive.members.size(), 1u);
    EXPECT_EQ(archive.members[0].header.name, "b.txt");
    const RunResult printed = run_jov(dir.path(), {"p", name});
    EXPECT_EQ(printed.out, "second, changed\n");
    for (const fs::path& d : {dir.path(), dir / "sub", dir / "sub/deeper"}) EXPECT_TRUE(temp_archives(d).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedArchive,
    ::testing::Values(LinkCase{"IntoASubdirectory", {{"link.arc", "sub/real.arc"}}, "sub/real.arc", true},
                      LinkCase{"Absolute", {{"link.arc", "ABSOLUTE"}}, "sub/real.arc", true},
                      // Each relative target is taken from the directory of its link.
                      LinkCase{"Chain",
                               {{"link.arc", "sub/second.arc"}, {"sub/second.arc", "deeper/real.arc"}},
                               "sub/deeper/real.arc",
                               true},
                      LinkCase{"Dangling", {{"link.arc", "sub/new.arc"}}, "sub/new.arc", false}),
    case_label<LinkCase>);

// A link in a sticky directory that everyone may write, as the archive's
// name: followed only when it belongs to the user who runs jov or to the
// directory's owner, as the kernel follows links itself. Another user's
// link there is refused before anything is created or changed where it
// leads.
struct StickyCase {
    const char* label;
    unsigned directory_mode;
    int directory_owner;  // -1: the user who runs jov
    int link_owner;
    bool followed;
};

class StickyDirectoryLink : public ::testing::TestWithParam<StickyCase> {};

TEST_P(StickyDirectoryLink, IsFollowedOnlyWhereTheKernelWould) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    const StickyCase& c = GetParam();
    for (const std::string command : {"a", "d", "r"}) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        fs::create_directories(dir / "stk/sticky");
        ASSERT_EQ(chmod((dir / "stk/sticky").c_str(), c.directory_mode), 0);
        if (c.directory_owner >= 0) {
            ASSERT_EQ(chown((dir / "stk/sticky").c_str(), c.directory_owner, -1), 0);
        }
        write_file(dir / "f", "data\n");
        write_file(dir / "g", "more\n");
        // a follows a dangling link; d and r change an archive there is.
        if (command != "a") {
            ASSERT_EQ(run_jov(dir.path(), {"a", "target.jov", "f", "g"}).status, 0);
        }
        const std::string before = command == "a" ? "" : read_file(dir / "target.jov");
        fs::create_symlink("../../target.jov", dir / "stk/sticky/shared.jov");
        ASSERT_EQ(lchown((dir / "stk/sticky/shared.jov").c_str(), c.link_owner, c.link_owner), 0);

        const std::vector<std::string> args = command == "r"
                                                  ? std::vector<std::string>{"r", "stk/sticky/shared.jov", "f"}
                                                  : std::vector<std::string>{command, "stk/sticky/shared.jov", "f"};
        const RunResult run = run_jov(dir.path(), args);
        EXPECT_TRUE(fs::is_symlink(dir / "stk/sticky/shared.jov"));
        EXPECT_EQ(entry_names(dir / "stk/sticky"), (std::set<std::string>{"shared.jov"}));
        if (!c.followed) {
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.err, "\nCan't open stk/sticky/shared.jov: link in a sticky directory\n");
            if (command == "a") {
                EXPECT_FALSE(fs::exists(dir / "target.jov"));
            } else {
                EXPECT_EQ(read_file(dir / "target.jov"), before);
            }
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> members = command == "d"   ? std::vector<std::string>{"g"}
                                                 : command == "a" ? std::vector<std::string>{"f"}
                                                                  : std::vector<std::string>{"f", "g"};
        EXPECT_EQ(member_names(dir / "target.jov"), members);
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, StickyDirectoryLink,
                         ::testing::Values(StickyCase{"AnotherUsersLink", 01777, -1, 65534, false},
                                           StickyCase{"AnotherUsersLinkInAnotherUsersDirectory", 01777, 4321, 65534,
                                                      false},
                                           StickyCase{"TheUsersOwnLink", 01777, 65534, 0, true},
                                           StickyCase{"TheDirectoryOwnersLink", 01777, 65534, 65534, true},
                                           // Only a directory that everyone may write lets anyone plant a link.
                                           StickyCase{"StickyButNotWorldWritable", 01775, -1, 65534, true},
                                           StickyCase{"WorldWritableButNotSticky", 0777, -1, 65534, true}),
                         case_label<StickyCase>);

// a, r and d refuse an archive name that leads to anything but a regular
// file at once, before anything is created or waited on.
struct NotRegularCase {
    const char* label;
    std::string name;
};

class NotRegularArchive : public ::testing::TestWithParam<NotRegularCase> {};

TEST_P(NotRegularArchive, IsRefusedAtOnce) {
    const NotRegularCase& c = GetParam();
    for (const std::string command : {"a", "r", "d"}) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        write_file(dir / "f", "data\n");
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
        fs::create_directory(dir / "dir");
        fs::create_symlink("fifo", dir / "to-fifo");
        const std::set<std::string> before = entry_names(dir.path());
        RunOptions options;
        options.timeout_seconds = 10;
        const RunResult run = run_jov(dir.path(), {command, c.name, "f"}, options);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "\nNot a regular file: " + c.name + "\n");
        EXPECT_EQ(entry_names(dir.path()), before);
        EXPECT_TRUE(entry_names(dir / "dir").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotRegularArchive,
                         ::testing::Values(NotRegularCase{"Fifo", "fifo"}, NotRegularCase{"LinkToFifo", "to-fifo"},
                                           NotRegularCase{"StandardOutput", "/dev/stdout"},
                                           NotRegularCase{"Directory", "dir"},
                                           NotRegularCase{"DirectoryWithSlash", "dir/"},
                                           NotRegularCase{"Device", "/dev/null"}),
                         case_label<NotRegularCase>);

TEST(ArchiveName, EmptyIsRefusedBeforeAnythingIsCreated) {
    for (const std::string command : {"a", "r", "d", "x", "p", "l"}) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        write_file(dir / "g", "data\n");
        const RunResult run = run_jov(dir.path(), {command, "", "g"});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "\nEmpty archive name\n");
        EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"g"}));
    }
}

// The program ignores SIGXFSZ itself: a file-size limit while extracting
// is a failed write with status 1, like one while an archive is written
// (see the failed-write tests of the update faults).
TEST(FileSizeLimit, WhileExtractingIsAFailedWrite) {
    ScratchDir dir;
    write_file(dir / "big.bin", random_bytes(100000, 54));
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "big.bin"}).status, 0);
    fs::remove(dir / "big.bin");
    RunOptions options;
    options.file_size_limit = 50000;
    const RunResult run = run_jov(dir.path(), {"x", "arc"}, options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with_refusal(run.err, "Can't write", "big.bin", "File too large")) << run.err;
}

}  // namespace
