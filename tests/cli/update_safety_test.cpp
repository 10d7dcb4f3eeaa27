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
    const std::vector<std::string> args =
        c.command == "a" ? std::vector<std::string>{"a", "new.arc", "data.txt"} : std::vector<std::string>{c.command, "arc"};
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
        EXPECT_NE(listed.err.find("  1 file(s) processed.\n"), std::string::npos) << listed.err;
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
        EXPECT_TRUE(run.err.ends_with("\nCan't write\n")) << run.err;
    }
    EXPECT_EQ(entry_names(dir.path()), expected);
}

std::string closed_label(const ::testing::TestParamInfo<ClosedCase>& param) {
    static const char* const NAMES[] = {"Input", "Output", "Error"};
    return std::string(param.param.command == "a" ? "Add" : param.param.command == "x" ? "Extract" : "Print") +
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
    for (const auto& [mask, mode] : std::vector<std::pair<int, unsigned>>{{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}}) {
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
    const std::vector<std::string> kept = temp_archives(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(run.err.ends_with("rename: Is a directory\nArchive saved as " + kept[0] +
                                  "\n  1 file(s) processed.\n"))
        << run.err;
    EXPECT_EQ(member_names(dir / kept[0]), (std::vector<std::string>{"big.bin", "small.txt"}));
    EXPECT_EQ(mode_of(dir / kept[0]), 0604u);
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


INSTANTIATE_TEST_SUITE_P(
    Pairs, ConcurrentUpdates,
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

// While another update holds the lock, a, r and d say that they wait and
// then go on; readers do not wait at all.
TEST(ConcurrentUpdates, AWaitingRunSaysSo) {
    ScratchDir dir;
    write_file(dir / "f", "data\n");
    ASSERT_EQ(run_jov(dir.path(), {"a", "arc", "f"}).status, 0);
    const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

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
}

// A directory that may be searched and written but not read cannot be
// locked: the update still happens, and says that it went without a lock.
TEST(ConcurrentUpdates, AnUnreadableDirectoryIsUpdatedWithoutALock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    ScratchDir dir;
    const RunResult run = run_jov(dir.path(), {"a", "arc", "f"}, unreadable_directory_of_other_user(dir.path()));
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("Can't lock the directory of arc; updating it without a lock\n")) << run.err;
    EXPECT_NE(run.err.find("New archive: arc\n"), std::string::npos) << run.err;
    EXPECT_EQ(member_names(dir / "arc"), (std::vector<std::string>{"f"}));
}

// An archive reached through symbolic links: the file they lead to is
// updated (or, for a dangling link, made) and every link stays a link.
struct LinkCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string file;  // the file the links lead to
    bool exists;       // the archive exists before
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
    EXPECT_TRUE(run.err.ends_with("\nCan't write\n")) << run.err;
}

}  // namespace
